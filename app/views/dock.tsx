// Placeholder until this view is built.
export function Dock() {
  return <div className="placeholder" data-view="Dock" />;
}
