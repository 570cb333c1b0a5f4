// Placeholder until this view is built.
export function SetupPage() {
  return <div className="placeholder" data-view="SetupPage" />;
}
