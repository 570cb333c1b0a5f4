// Placeholder until this view is built.
export function StatusBar() {
  return <div className="placeholder" data-view="StatusBar" />;
}
