// Presets as the presets panel handles them: share codes, new saved presets, the Active and
// Modified badges and the points of a card's small curve.
import type { Preset, Tune } from "../store/app_types";
import { library } from "./builtin_library";
import { tuneCurve } from "./compose_eq";
import { curveResponseDb } from "./eq_curves";
import { cutUnits, sanitizeLevels, sanitizeTune } from "./preset_levels";
import { hrirLabels, nearestGunLevel } from "./tables";
import type { TuneLibrary } from "./tune_library";

export const sharePrefix = "KORVANE-PRESET:";
/** Codes written by the former product are read as well. */
export const formerSharePrefix = "BRIMVALE-PRESET:";

export type SharedPreset = Pick<Preset, "name" | "tune" | "gainDb" | "boostDb">;

/** The share code of a preset: the prefix and the Base64 of its compact JSON (UTF-8). */
export function encodePresetCode(preset: SharedPreset): string {
  const json = JSON.stringify({
    name: preset.name,
    tune: preset.tune,
    gainDb: preset.gainDb,
    boostDb: preset.boostDb,
  });
  let binary = "";
  for (const byte of new TextEncoder().encode(json)) binary += String.fromCharCode(byte);
  return sharePrefix + btoa(binary);
}

function isObject(v: unknown): v is Record<string, unknown> {
  return v !== null && typeof v === "object" && !Array.isArray(v);
}

/** The name of an imported preset: "Imported" for none, else its text form, at most 60 units. */
export function importedName(v: unknown): string {
  if (v === undefined || v === null || v === false || v === 0 || v === "") return "Imported";
  if (typeof v === "string") return cutUnits(v, 60);
  if (typeof v === "number" || v === true) return cutUnits(String(v), 60);
  return "Imported";
}

/**
 * Reads a share code (surrounding white space allowed). Answers the preset's cleaned name, tune
 * and levels, or null when the text is no preset code.
 */
export function decodePresetCode(code: string, lib: TuneLibrary = library()): SharedPreset | null {
  const text = code.trim();
  const prefix = [sharePrefix, formerSharePrefix].find((p) => text.startsWith(p));
  if (prefix === undefined) return null;
  let value: unknown;
  try {
    const binary = atob(text.slice(prefix.length));
    const bytes = Uint8Array.from(binary, (c) => c.charCodeAt(0));
    value = JSON.parse(new TextDecoder("utf-8", { fatal: true }).decode(bytes));
  } catch {
    return null;
  }
  if (!isObject(value) || !isObject(value.tune) || typeof value.tune.style !== "string") {
    return null;
  }
  return {
    name: importedName(value.name),
    tune: sanitizeTune(value.tune, lib),
    ...sanitizeLevels(value),
  };
}

/** An id for a new saved preset: "u-" and the time in ms, moved on past ids already taken. */
export function newPresetId(taken: readonly { id: string }[], now: number = Date.now()): string {
  const ids = new Set(taken.map((p) => p.id));
  let ms = Math.floor(now);
  while (ids.has("u-" + ms)) ms++;
  return "u-" + ms;
}

type TuneKey = [unknown, unknown, unknown, unknown, unknown, unknown];

function tuneKey(tune: Partial<Tune> | null | undefined): TuneKey {
  const t = (isObject(tune) ? tune : {}) as Record<string, unknown>;
  return [
    t.style,
    t.selfGun,
    t.bassCut,
    t.hrir,
    t.upmix === undefined || t.upmix === null ? "off" : t.upmix,
    t.version === null ? undefined : t.version,
  ];
}

/** Whether two tunes play the same: style, Self Gun, bass cut, head model, up-mix and version. */
export function sameTune(a: Partial<Tune> | null | undefined, b: Partial<Tune> | null | undefined) {
  const ka = tuneKey(a);
  const kb = tuneKey(b);
  return ka.every((v, i) => v === kb[i]);
}

export type PresetBadge = "active" | "mod" | null;

/** Active: it plays now (tune and Boost); Modified: it was loaded last and changed since. */
export function presetBadge(
  preset: Preset,
  current: Tune,
  boostDb: number,
  lastPresetId: string | null,
): PresetBadge {
  if (sameTune(preset.tune, current) && preset.boostDb === boostDb) return "active";
  return preset.id === lastPresetId ? "mod" : null;
}

/** The polyline points of a preset's small curve: 40 points, ±12 dB over the 28-unit height. */
export function miniCurvePoints(tune: Tune, gameId: string, lib: TuneLibrary = library()): string {
  const curve = { ...tuneCurve(tune, gameId, lib), preamp: 0 };
  const points: string[] = [];
  for (let i = 0; i < 40; i++) {
    const f = 20 * Math.pow(1000, i / 39);
    const db = Math.min(12, Math.max(-12, curveResponseDb(curve, f, 48000)));
    points.push(((i / 39) * 100).toFixed(1) + "," + (14 - db).toFixed(1));
  }
  return points.join(" ");
}

/** The card's first detail line: the style's name and the Self Gun step. */
export function presetStyleLine(tune: Tune, lib: TuneLibrary = library()): string {
  const style = lib.styles.find((s) => s.id === tune.style);
  return (
    (style ? style.name : String(tune.style)) + " · Gun " + nearestGunLevel(tune.selfGun).label
  );
}

/** The card's second detail line: bass cut, head model and Boost when there is one. */
export function presetSoundLine(preset: Preset): string {
  const tune = preset.tune;
  const head = Object.prototype.hasOwnProperty.call(hrirLabels, tune.hrir)
    ? hrirLabels[tune.hrir]
    : "Binaural";
  let line = "Bass cut " + (tune.bassCut > 0 ? "on" : "off") + " · " + head;
  if (preset.boostDb !== 0) line += " · Boost +" + String(preset.boostDb);
  return line;
}
