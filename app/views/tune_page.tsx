// Placeholder until this view is built.
export function TunePage() {
  return <div className="placeholder" data-view="TunePage" />;
}
