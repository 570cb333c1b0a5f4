// Placeholder until this view is built.
export function EngineBanner() {
  return <div className="placeholder" data-view="EngineBanner" />;
}
