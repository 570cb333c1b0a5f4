// Placeholder until this view is built.
export function QuickTuneCard() {
  return <div className="placeholder" data-view="QuickTuneCard" />;
}
