import { beforeEach, describe, expect, it } from "vitest";
import {
  builtinLibrary,
  checkedBuiltinLibrary,
  effectiveLibrary,
  mergeLibrary,
} from "./builtin_library";
import { relayHrirId } from "./tables";
import { writeFeedLibraries } from "./tune_library";

const feed = (over: Record<string, unknown>) => ({
  format: "korvane.library",
  version: 1,
  id: "feed",
  name: "Feed",
  updated: "now",
  styles: [],
  games: [],
  presets: [],
  ...over,
});
const preset = (id: string, name: string) => ({
  id,
  name,
  tune: { style: "comp", selfGun: 10, bassCut: 0, hrir: "human" },
  gainDb: -2,
  boostDb: 0,
});

describe("effective library", () => {
  beforeEach(() => localStorage.clear());

  it("is the built-in library alone without feeds", () => {
    const lib = effectiveLibrary();
    expect(lib.id).toBe("builtin");
    expect(lib.name).toBe("Korvane built-in library");
    expect(lib.updated).toBe("2026-12-19");
    expect(lib.styles.map((s) => s.id)).toEqual(["natural", "steps", "comp", "cine", "voice"]);
    expect(lib.games.map((g) => g.id)).toEqual([
      "general",
      "cs2",
      "valorant",
      "apex",
      "cod",
      "pubg",
      "fortnite",
      "tarkov",
      "r6",
    ]);
    expect(lib.presets.map((p) => [p.id, p.curated])).toEqual([
      ["c-ranked", true],
      ["c-steps", true],
      ["c-story", true],
      ["c-chat", true],
    ]);
    expect("format" in lib || "version" in lib).toBe(false);
    expect(lib.games[0]).not.toHaveProperty("versions");
    expect(lib.games[1]!.versions!.map((v) => v.id)).toEqual(["v1", "v2"]);
  });

  it("replaces entries in place and appends new ones, feed by feed", () => {
    writeFeedLibraries([
      feed({
        styles: [
          {
            id: "natural",
            name: "Natural+",
            blurb: "x",
            curve: { preamp: 0, bands: [{ kind: "PK", fc: 100, gain: 1, q: 1 }] },
          },
          { id: "extra", name: "Extra", blurb: "y", curve: { preamp: -1, bands: [] } },
        ],
        games: [
          {
            id: "cs2",
            name: "CS2",
            genre: "FPS",
            defaultStyle: "natural",
            versions: [{ id: "only", name: "Only", curve: { bands: [] } }],
          },
        ],
        presets: [preset("f-1", "First")],
      }),
      feed({ version: 3 }),
      feed({ id: "second", presets: [preset("f-1", "Second"), preset("f-2", "Other")] }),
    ]);
    const lib = effectiveLibrary();
    expect(lib.id).toBe("builtin");
    expect(lib.styles.map((s) => s.id)).toEqual([
      "natural",
      "steps",
      "comp",
      "cine",
      "voice",
      "extra",
    ]);
    expect(lib.styles[0]!.name).toBe("Natural+");
    expect(lib.games[1]!.name).toBe("CS2");
    expect(lib.games[1]!.versions!.map((v) => v.id)).toEqual(["only"]);
    expect(lib.presets.map((p) => `${p.id}:${p.name}`)).toEqual([
      "c-ranked:Ranked Night",
      "c-steps:Step Hunter",
      "c-story:Story Mode",
      "c-chat:Squad Chat",
      "f-1:Second",
      "f-2:Other",
    ]);
  });

  it("drops a replaced game's versions when the feed's game has none", () => {
    const base = checkedBuiltinLibrary();
    const merged = mergeLibrary(base, {
      ...base,
      id: "other",
      games: [{ id: "cs2", name: "CS", genre: "FPS", defaultStyle: "natural" }],
      styles: [],
      presets: [],
    });
    expect(merged.id).toBe("builtin");
    expect(merged.games[1]).toEqual({
      id: "cs2",
      name: "CS",
      genre: "FPS",
      defaultStyle: "natural",
    });
    expect(base.games[1]!.versions).toHaveLength(2);
    expect(builtinLibrary.games).toHaveLength(9);
  });
});

describe("relayHrirId", () => {
  it.each([
    ["kemar", "", "sadie-d2-kemar"],
    ["human", "/x", "sadie-h3"],
    ["synthetic", "", "synthetic"],
    ["custom", "/home/u/hrir", "/home/u/hrir"],
    ["custom", "", ""],
    ["off", "/x", "sadie-d2-kemar"],
    ["unknown", "", "sadie-d2-kemar"],
  ])("%s with folder %j gives %j", (hrir, dir, id) => {
    expect(relayHrirId(hrir, dir)).toBe(id);
  });
});
