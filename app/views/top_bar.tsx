// Placeholder until this view is built.
export function TopBar() {
  return <div className="placeholder" data-view="TopBar" />;
}
