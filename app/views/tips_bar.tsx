// Placeholder until this view is built.
export function TipsBar() {
  return <div className="placeholder" data-view="TipsBar" />;
}
