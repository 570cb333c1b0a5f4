// The equaliser chain that the store's current state composes, for the views that show it.
import { currentTune, useAppStore } from "../store/app_store";
import { composeEq, type ComposedEq } from "../tuning/compose_eq";

/** The composition of the store's current state. */
export function useEqChain(): ComposedEq {
  const eqText = useAppStore((s) => s.headphones.find((h) => h.id === s.activeHeadphone)?.eqText);
  const eqMode = useAppStore((s) => s.eqMode);
  const tune = useAppStore(currentTune);
  const game = useAppStore((s) => s.game);
  return composeEq(eqText, eqMode, tune, game);
}
