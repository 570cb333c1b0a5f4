// Placeholder until this view is built: the dock's stream-tap menu.
export function RazoveRezMenu() {
  return <div className="tapmenu placeholder" data-view="RazoveRezMenu" />;
}
