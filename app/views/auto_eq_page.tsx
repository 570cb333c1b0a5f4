// Placeholder until this view is built.
export function AutoEqPage() {
  return <div className="placeholder" data-view="AutoEqPage" />;
}
