// Cleaning of presets from outside (share codes, feeds, remote commands) and the store fields
// that loading a preset sets.
import type { AppFields, Preset, Tune } from "../store/app_types";
import { currentTune, defaultTune } from "../store/app_store";
import { library } from "./builtin_library";
import { hrirIds, upmixIds } from "./tables";
import type { TuneLibrary } from "./tune_library";

const numberLiteral = /^[+-]?(\d+\.?\d*|\.\d+)([eE][+-]?\d+)?$/;

/**
 * Reads a number the way imported presets are read: a number as it is, a number literal in a
 * text (blank text gives 0), true 1, false and null 0. No number, or one that is not finite,
 * gives the fallback; otherwise the result is clamped to lo..hi.
 */
export function readLevel(v: unknown, lo: number, hi: number, fallback: number): number {
  let n: number | null = null;
  if (typeof v === "number") n = v;
  else if (typeof v === "string") {
    const t = v.trim();
    n = t === "" ? 0 : numberLiteral.test(t) ? Number(t) : null;
  } else if (v === true) n = 1;
  else if (v === false || v === null) n = 0;
  if (n === null || !Number.isFinite(n)) return fallback;
  return Math.min(hi, Math.max(lo, n));
}

/**
 * The first `units` UTF-16 code units of a text; a cut that would leave half of a surrogate pair
 * drops that half too.
 */
export function cutUnits(text: string, units: number): string {
  if (text.length <= units) return text;
  const code = text.charCodeAt(units - 1);
  return text.slice(0, code >= 0xd800 && code <= 0xdbff ? units - 1 : units);
}

/** The nearest Boost step; a value halfway between two steps takes the lower one. */
export function nearestBoostStep(db: number): number {
  const steps = [0, 4, 8, 12];
  let best = 0;
  for (const step of steps) if (Math.abs(db - step) < Math.abs(db - best)) best = step;
  return best;
}

function isObject(v: unknown): v is Record<string, unknown> {
  return v !== null && typeof v === "object" && !Array.isArray(v);
}

/** A tune with exactly the known members, each checked. */
export function sanitizeTune(given: unknown, lib: TuneLibrary = library()): Tune {
  const t = isObject(given) ? given : {};
  const style =
    typeof t.style === "string" && lib.styles.some((s) => s.id === t.style)
      ? t.style
      : defaultTune.style;
  const tune: Tune = {
    style,
    selfGun: readLevel(t.selfGun, 0, 100, 0),
    bassCut: readLevel(t.bassCut, 0, 100, 0),
    hrir: typeof t.hrir === "string" && hrirIds.includes(t.hrir) ? t.hrir : "kemar",
  };
  if (typeof t.upmix === "string" && upmixIds.includes(t.upmix)) tune.upmix = t.upmix;
  if (typeof t.version === "string") tune.version = cutUnits(t.version, 40);
  return tune;
}

/** Volume and Boost of a preset from outside, in their ranges. */
export function sanitizeLevels(given: unknown): { gainDb: number; boostDb: number } {
  const o = isObject(given) ? given : {};
  return {
    gainDb: readLevel(o.gainDb, -40, 6, 0),
    boostDb: nearestBoostStep(readLevel(o.boostDb, 0, 12, 0)),
  };
}

/**
 * The store fields that loading a preset sets: its tune merged into the current game's tune
 * (members the preset lacks keep their values), its levels in their ranges, and its id.
 */
export function presetFields(
  state: Pick<AppFields, "tunes" | "game">,
  preset: Preset,
): Pick<AppFields, "tunes" | "gainDb" | "boostDb" | "lastPresetId"> {
  const tunes = isObject(state.tunes) ? state.tunes : {};
  const presetTune = isObject(preset.tune) ? preset.tune : {};
  return {
    tunes: { ...tunes, [state.game]: { ...currentTune(state), ...presetTune } },
    ...sanitizeLevels(preset),
    lastPresetId: preset.id,
  };
}
