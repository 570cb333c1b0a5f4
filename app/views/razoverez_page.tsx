// Placeholder until this view is built.
export function RazoveRezPage() {
  return <div className="placeholder" data-view="RazoveRezPage" />;
}
