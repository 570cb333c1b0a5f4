// Placeholder until this view is built.
export function HelpPage() {
  return <div className="placeholder" data-view="HelpPage" />;
}
