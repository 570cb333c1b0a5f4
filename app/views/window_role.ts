// Which of its two roles the page plays in its window, decided once at load.
import { windowLabel } from "../bridge";

/** True for the Quick Tune card: the window label "card", or the query view=card. */
export function decideCardRole(label: string, search: string): boolean {
  if (label === "card") return true;
  return new URLSearchParams(search).get("view") === "card";
}

export function pageIsCard(): boolean {
  return decideCardRole(windowLabel(), typeof location === "undefined" ? "" : location.search);
}
