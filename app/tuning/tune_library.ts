// The tune library document, its validation and the stored feed libraries.
import type { EqCurve } from "./eq_curves";
import type { Preset } from "../store/app_types";
import { hrirIds, upmixIds } from "./tables";

export interface LibraryStyle {
  id: string;
  name: string;
  blurb: string;
  curve: EqCurve;
  [member: string]: unknown;
}

export interface GameVersion {
  id: string;
  name: string;
  blurb?: string;
  curve: { preamp?: number; bands: unknown[] };
  [member: string]: unknown;
}

export interface LibraryGame {
  id: string;
  name: string;
  genre: string;
  defaultStyle: string;
  versions?: GameVersion[];
  [member: string]: unknown;
}

/** A checked library: what the page uses (no format, no version). */
export interface TuneLibrary {
  id: string;
  name: string;
  updated: string;
  styles: LibraryStyle[];
  games: LibraryGame[];
  presets: Preset[];
}

export interface LibraryCheck {
  library: TuneLibrary | null;
  errors: string[];
}

export const feedLibrariesKey = "korvane-feed-libraries";

const bandKinds = ["PK", "LSC", "HSC", "LP", "HP"];
const maxMessages = 20;

type Obj = Record<string, unknown>;

function isObject(v: unknown): v is Obj {
  return v !== null && typeof v === "object";
}
function isText(v: unknown): v is string {
  return typeof v === "string";
}
function isFiniteNumber(v: unknown): v is number {
  return typeof v === "number" && Number.isFinite(v);
}
function isPercent(v: unknown): boolean {
  return isFiniteNumber(v) && v >= 0 && v <= 100;
}

function checkStyles(styles: unknown[], errors: string[]): void {
  styles.forEach((style, i) => {
    if (!isObject(style)) {
      errors.push(`Style at index ${i} must be an object`);
      return;
    }
    if (!isText(style.id)) errors.push(`Style at index ${i} must have a string id`);
    if (!isText(style.name)) errors.push(`Style at index ${i} must have a string name`);
    if (!isText(style.blurb)) errors.push(`Style at index ${i} must have a string blurb`);
    const curve = style.curve;
    if (!isObject(curve)) {
      errors.push(`Style at index ${i} must have a valid curve object`);
      return;
    }
    if (!isFiniteNumber(curve.preamp))
      errors.push(`Style at index ${i} must have a finite preamp number`);
    if (!Array.isArray(curve.bands)) {
      errors.push(`Style at index ${i} must have a bands array`);
      return;
    }
    curve.bands.forEach((band: unknown, b: number) => {
      const at = `Band at index ${b} of style at index ${i}`;
      if (!isObject(band)) {
        errors.push(`${at} must be an object`);
        return;
      }
      if (!bandKinds.includes(band.kind as string))
        errors.push(`${at} must have a valid kind (PK, LSC, HSC, LP, HP)`);
      if (!isFiniteNumber(band.fc)) errors.push(`${at} must have a finite fc number`);
      if (!isFiniteNumber(band.gain)) errors.push(`${at} must have a finite gain number`);
      if (!isFiniteNumber(band.q)) errors.push(`${at} must have a finite q number`);
    });
  });
}

function checkGames(games: unknown[], errors: string[]): void {
  games.forEach((game, i) => {
    if (!isObject(game)) {
      errors.push(`Game at index ${i} must be an object`);
      return;
    }
    if (!isText(game.id)) errors.push(`Game at index ${i} must have a string id`);
    if (!isText(game.name)) errors.push(`Game at index ${i} must have a string name`);
    if (!isText(game.genre)) errors.push(`Game at index ${i} must have a string genre`);
    if (!isText(game.defaultStyle))
      errors.push(`Game at index ${i} must have a string defaultStyle`);
    if (!("versions" in game)) return;
    const versions = game.versions;
    if (!Array.isArray(versions)) {
      errors.push(`Game at index ${i}: versions must be an array`);
      return;
    }
    versions.forEach((version: unknown, k: number) => {
      const v: Obj = isObject(version) ? version : {};
      if (!isObject(version) || !isText(v.id) || !isText(v.name)) {
        errors.push(`Game ${i} version ${k} needs a string id and name`);
      }
      const curve = v.curve;
      if (!curve || !isObject(curve) || !Array.isArray(curve.bands)) {
        errors.push(`Game ${i} version ${k} needs curve.bands`);
      }
    });
  });
}

function checkPresets(presets: unknown[], errors: string[]): void {
  presets.forEach((preset, i) => {
    const at = `Preset at index ${i}`;
    if (!isObject(preset)) {
      errors.push(`${at} must be an object`);
      return;
    }
    if (!isText(preset.id)) errors.push(`${at} must have a string id`);
    if (!isText(preset.name)) errors.push(`${at} must have a string name`);
    const tune = preset.tune;
    if (!isObject(tune)) {
      errors.push(`${at} must have a valid tune object`);
      return;
    }
    if (!isText(tune.style)) errors.push(`${at} must have a string style in tune`);
    if (!isPercent(tune.selfGun)) errors.push(`${at} must have a selfGun number between 0 and 100`);
    if (!isPercent(tune.bassCut)) errors.push(`${at} must have a bassCut number between 0 and 100`);
    if ("upmix" in tune && !upmixIds.includes(tune.upmix as string))
      errors.push(`${at} has an unknown upmix style`);
    if (!hrirIds.includes(tune.hrir as string))
      errors.push(`${at} must have a valid hrir (${hrirIds.join(", ")})`);
    if (!isFiniteNumber(preset.gainDb)) errors.push(`${at} must have a finite gainDb number`);
    if (!isFiniteNumber(preset.boostDb)) errors.push(`${at} must have a finite boostDb number`);
  });
}

/** Checks a parsed tune library document; reports every fault as a message, never throws. */
export function validateLibrary(value: unknown): LibraryCheck {
  if (!isObject(value)) return { library: null, errors: ["Library data must be an object"] };
  const errors: string[] = [];
  const doc = value;
  if (doc.format !== "korvane.library" && doc.format !== "brimvale.library") {
    errors.push("Library format must be 'korvane.library'");
  }
  if (doc.version !== 1) {
    if (typeof doc.version === "number" && doc.version > 1) {
      errors.push(`Library version ${String(doc.version)} is newer than this app supports (1)`);
    } else {
      errors.push("Library version must be 1");
    }
  }
  if (!isText(doc.id)) errors.push("Library id must be a string");
  if (!isText(doc.name)) errors.push("Library name must be a string");
  if (!isText(doc.updated)) errors.push("Library updated date must be a string");
  if (Array.isArray(doc.styles)) checkStyles(doc.styles, errors);
  else errors.push("Library styles must be an array");
  if (Array.isArray(doc.games)) checkGames(doc.games, errors);
  else errors.push("Library games must be an array");
  if (Array.isArray(doc.presets)) checkPresets(doc.presets, errors);
  else errors.push("Library presets must be an array");

  if (errors.length > 0) return { library: null, errors: errors.slice(0, maxMessages) };
  const copy = structuredClone(doc) as Obj;
  return {
    library: {
      id: copy.id as string,
      name: copy.name as string,
      updated: copy.updated as string,
      styles: copy.styles as LibraryStyle[],
      games: copy.games as LibraryGame[],
      presets: (copy.presets as Obj[]).map((p) => ({ ...p, curated: true }) as unknown as Preset),
    },
    errors: [],
  };
}

function storage(): Storage | null {
  try {
    return typeof localStorage === "undefined" ? null : localStorage;
  } catch {
    return null;
  }
}

/** The stored feed libraries that pass the check, in stored order; empty on any failure. */
export function readFeedLibraries(): TuneLibrary[] {
  try {
    const store = storage();
    if (!store) return [];
    const text = store.getItem(feedLibrariesKey);
    if (text === null) return [];
    const list: unknown = JSON.parse(text);
    if (!Array.isArray(list)) return [];
    const out: TuneLibrary[] = [];
    for (const doc of list) {
      const check = validateLibrary(doc);
      if (check.library) out.push(check.library);
    }
    return out;
  } catch {
    return [];
  }
}

/** Replaces the stored feed libraries with these documents, as delivered. Throws when storage fails. */
export function writeFeedLibraries(documents: unknown[]): void {
  const store = storage();
  if (!store) throw new Error("local storage is not available");
  store.setItem(feedLibrariesKey, JSON.stringify(documents));
}
