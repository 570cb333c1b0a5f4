// Composition of the headphone correction and the game tune into the one equaliser the relay runs.
import type { Tune } from "../store/app_types";
import {
  curveResponseDb,
  flatCurve,
  isUsableBand,
  logFreqGrid,
  parsePeq,
  type EqBand,
  type EqCurve,
} from "./eq_curves";
import { library } from "./builtin_library";
import type { TuneLibrary } from "./tune_library";

export interface ComposedEq {
  headphone: EqCurve;
  tune: EqCurve;
  total: EqCurve;
}

const preampGrid = logFreqGrid(200);
const preampRate = 48000;

function usable(curve: EqCurve): EqCurve {
  return curve.bands.every((b) => isUsableBand(b))
    ? curve
    : { preamp: curve.preamp, bands: curve.bands.filter(isUsableBand) };
}

/** The curve of a tune for a game: style bands, version bands, Self Gun and bass cut. */
export function tuneCurve(tune: Tune, gameId: string, lib: TuneLibrary = library()): EqCurve {
  const style = lib.styles.find((s) => s.id === tune.style) ?? lib.styles[0];
  const bands: EqBand[] = style
    ? style.curve.bands.filter(isUsableBand).map((b) => ({ ...b }))
    : [];
  const versions = lib.games.find((g) => g.id === gameId)?.versions ?? [];
  const version = versions.find((v) => v.id === tune.version) ?? versions[0];
  if (version && version.curve && Array.isArray(version.curve.bands)) {
    for (const b of version.curve.bands) if (isUsableBand(b)) bands.push({ ...b });
  }
  if (tune.selfGun > 0)
    bands.push({ kind: "PK", fc: 1400, gain: -(tune.selfGun / 100) * 6, q: 0.6 });
  if (tune.bassCut > 0) bands.push({ kind: "HP", fc: 20 + 1.6 * tune.bassCut, gain: 0, q: 0.71 });
  const preamp = style && Number.isFinite(style.curve.preamp) ? style.curve.preamp : 0;
  return { preamp, bands };
}

/** Composes the headphone text (in mode "eq"), the tune (modes "eq" and "target") and the preamp. */
export function composeEq(
  text: string | null | undefined,
  mode: string,
  tune: Tune,
  gameId: string,
  lib: TuneLibrary = library(),
): ComposedEq {
  const headphone =
    mode === "eq" && typeof text === "string" && text !== "" ? usable(parsePeq(text)) : flatCurve;
  const tuned = mode === "none" ? flatCurve : tuneCurve(tune, gameId, lib);
  const bands = [...headphone.bands, ...tuned.bands];
  if (bands.length === 0) return { headphone, tune: tuned, total: flatCurve };
  const summed: EqCurve = { preamp: 0, bands };
  let peak = -Infinity;
  for (const f of preampGrid) peak = Math.max(peak, curveResponseDb(summed, f, preampRate));
  return { headphone, tune: tuned, total: { preamp: -Math.max(0, peak), bands } };
}
