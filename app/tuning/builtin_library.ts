// The page's own tune library, the merge with feed libraries and the effective library.
import type { EqBand, EqKind } from "./eq_curves";
import { readFeedLibraries, validateLibrary, type TuneLibrary } from "./tune_library";

function band(kind: EqKind, fc: number, gain: number, q: number): EqBand {
  return { kind, fc, gain, q };
}

function style(id: string, name: string, blurb: string, bands: EqBand[]) {
  return { id, name, blurb, curve: { preamp: 0, bands } };
}

function game(id: string, name: string, genre: string, v2?: { blurb: string; bands: EqBand[] }) {
  const g: Record<string, unknown> = { id, name, genre, defaultStyle: "natural" };
  if (v2) {
    g.versions = [
      {
        id: "v1",
        name: "V1",
        blurb: "Standard tune for this game",
        curve: { preamp: 0, bands: [] },
      },
      { id: "v2", name: "V2", blurb: v2.blurb, curve: { preamp: 0, bands: v2.bands } },
    ];
  }
  return g;
}

function preset(
  id: string,
  name: string,
  styleId: string,
  selfGun: number,
  bassCut: number,
  boostDb: number,
) {
  return {
    id,
    name,
    tune: { style: styleId, selfGun, bassCut, hrir: "kemar" },
    gainDb: 0,
    boostDb,
  };
}

/** The built-in library document. */
export const builtinLibrary = {
  format: "korvane.library",
  version: 1,
  id: "builtin",
  name: "Korvane built-in library",
  updated: "2026-12-19",
  styles: [
    style("natural", "Natural", "No colouring beyond your headphone correction", []),
    style("steps", "Footstep Focus", "Lifts 1.5–5 kHz where steps and reloads sit", [
      band("PK", 2200, 3, 1),
      band("PK", 4200, 2, 1.4),
      band("LSC", 120, -3, 0.7),
    ]),
    style("comp", "Competitive", "Tighter lows, clearer upper mids, softer explosions", [
      band("LSC", 180, -5, 0.7),
      band("PK", 3000, 2.5, 0.9),
      band("HSC", 9000, 1, 0.7),
    ]),
    style("cine", "Cinematic", "Fuller lows and air for story games", [
      band("LSC", 90, 4, 0.7),
      band("HSC", 10000, 2, 0.7),
    ]),
    style("voice", "Voice Clarity", "Team chat and dialogue forward", [
      band("PK", 1200, 2, 0.8),
      band("PK", 250, -2, 0.9),
    ]),
  ],
  games: [
    game("general", "General", "Any"),
    game("cs2", "Counter-Strike 2", "Tactical FPS", {
      blurb: "Tighter lows and a little more top for long-range steps",
      bands: [band("LSC", 90, -2, 0.7), band("PK", 6500, 1.5, 1.2)],
    }),
    game("valorant", "Valorant", "Tactical FPS", {
      blurb: "Softer ability bursts, clearer 2–4 kHz",
      bands: [band("PK", 800, -1.5, 0.9), band("PK", 3000, 1.5, 1.1)],
    }),
    game("apex", "Apex Legends", "Battle royale", {
      blurb: "Less low rumble from abilities and vehicles",
      bands: [band("LSC", 110, -2.5, 0.7)],
    }),
    game("cod", "Call of Duty", "FPS", {
      blurb: "Tames harsh highs in loud firefights",
      bands: [band("HSC", 8000, -2, 0.7), band("PK", 2500, 1, 1)],
    }),
    game("pubg", "PUBG: Battlegrounds", "Battle royale", {
      blurb: "More distance cues: lifts 3–6 kHz",
      bands: [band("PK", 4500, 2, 1)],
    }),
    game("fortnite", "Fortnite", "Battle royale", {
      blurb: "Less building noise in the low mids",
      bands: [band("PK", 350, -2, 1)],
    }),
    game("tarkov", "Escape from Tarkov", "Extraction", {
      blurb: "Quiet steps forward, deeper cut of wind and rain",
      bands: [band("LSC", 150, -3, 0.7), band("PK", 1800, 1.5, 1)],
    }),
    game("r6", "Rainbow Six Siege", "Tactical FPS", {
      blurb: "Clearer above/below cues: lifts 5–8 kHz",
      bands: [band("PK", 6000, 2, 1.1)],
    }),
  ],
  presets: [
    preset("c-ranked", "Ranked Night", "comp", 40, 30, 4),
    preset("c-steps", "Step Hunter", "steps", 60, 45, 4),
    preset("c-story", "Story Mode", "cine", 0, 0, 0),
    preset("c-chat", "Squad Chat", "voice", 20, 20, 0),
  ],
};

/** The built-in library after its check; throws when it does not pass. */
export function checkedBuiltinLibrary(): TuneLibrary {
  const check = validateLibrary(builtinLibrary);
  if (!check.library) throw new Error("built-in library is invalid: " + check.errors.join("; "));
  return check.library;
}

function mergeList<T extends { id?: unknown }>(base: T[], added: T[]): T[] {
  const out = [...base];
  for (const entry of added) {
    const at = out.findIndex((e) => e.id === entry.id);
    if (at >= 0) out[at] = entry;
    else out.push(entry);
  }
  return out;
}

/** A new library: the base's identity, its lists with the added entries replacing or appended. */
export function mergeLibrary(base: TuneLibrary, added: TuneLibrary): TuneLibrary {
  return {
    id: base.id,
    name: base.name,
    updated: base.updated,
    styles: mergeList(base.styles, added.styles),
    games: mergeList(base.games, added.games),
    presets: mergeList(base.presets, added.presets),
  };
}

function hasStorage(): boolean {
  try {
    return typeof localStorage !== "undefined" && localStorage !== null;
  } catch {
    return false;
  }
}

/** The built-in library merged with each stored feed library in stored order. */
export function effectiveLibrary(): TuneLibrary {
  const builtin = checkedBuiltinLibrary();
  if (!hasStorage()) return builtin;
  return readFeedLibraries().reduce(mergeLibrary, builtin);
}

let loaded: TuneLibrary | null = null;

/** The effective library computed once for the life of the page (at the first call). */
export function library(): TuneLibrary {
  if (!loaded) loaded = effectiveLibrary();
  return loaded;
}

/** Forgets the page's effective library so the next call computes it again (tests). */
export function reloadLibrary(): TuneLibrary {
  loaded = null;
  return library();
}
