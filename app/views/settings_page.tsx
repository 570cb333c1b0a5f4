// Placeholder until this view is built.
export function SettingsPage() {
  return <div className="placeholder" data-view="SettingsPage" />;
}
