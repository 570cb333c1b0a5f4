import { beforeEach, describe, expect, it } from "vitest";
import { builtinLibrary } from "./builtin_library";
import {
  feedLibrariesKey,
  readFeedLibraries,
  validateLibrary,
  writeFeedLibraries,
} from "./tune_library";

const head = { format: "korvane.library", version: 1, id: "x", name: "X", updated: "today" };
const goodStyle = {
  id: "s",
  name: "S",
  blurb: "b",
  curve: { preamp: 0, bands: [{ kind: "PK", fc: 1000, gain: 1, q: 1 }] },
};
const goodGame = { id: "g", name: "G", genre: "FPS", defaultStyle: "s" };
const goodPreset = {
  id: "p",
  name: "P",
  tune: { style: "s", selfGun: 0, bassCut: 100, hrir: "off" },
  gainDb: 0,
  boostDb: 4,
};
const doc = (over: Record<string, unknown>) => ({
  ...head,
  styles: [goodStyle],
  games: [goodGame],
  presets: [goodPreset],
  ...over,
});

describe("validateLibrary", () => {
  it.each<[string, unknown, string[]]>([
    ["null", null, ["Library data must be an object"]],
    ["a text", "x", ["Library data must be an object"]],
    ["a number", 42, ["Library data must be an object"]],
    [
      "no lists",
      { ...head },
      [
        "Library styles must be an array",
        "Library games must be an array",
        "Library presets must be an array",
      ],
    ],
    [
      "a list at the top",
      [],
      [
        "Library format must be 'korvane.library'",
        "Library version must be 1",
        "Library id must be a string",
        "Library name must be a string",
        "Library updated date must be a string",
        "Library styles must be an array",
        "Library games must be an array",
        "Library presets must be an array",
      ],
    ],
    ["format", doc({ format: "other" }), ["Library format must be 'korvane.library'"]],
    ["version 2", doc({ version: 2 }), ["Library version 2 is newer than this app supports (1)"]],
    [
      "version 1.5",
      doc({ version: 1.5 }),
      ["Library version 1.5 is newer than this app supports (1)"],
    ],
    ["version text", doc({ version: "1" }), ["Library version must be 1"]],
    ["version 0", doc({ version: 0 }), ["Library version must be 1"]],
    [
      "identity texts",
      doc({ id: 1, name: null, updated: false }),
      [
        "Library id must be a string",
        "Library name must be a string",
        "Library updated date must be a string",
      ],
    ],
    ["style not object", doc({ styles: [5, goodStyle] }), ["Style at index 0 must be an object"]],
    [
      "style texts",
      doc({ styles: [goodStyle, { curve: { preamp: 0, bands: [] } }] }),
      [
        "Style at index 1 must have a string id",
        "Style at index 1 must have a string name",
        "Style at index 1 must have a string blurb",
      ],
    ],
    [
      "curve null",
      doc({ styles: [{ ...goodStyle, curve: null }] }),
      ["Style at index 0 must have a valid curve object"],
    ],
    [
      "preamp and bands",
      doc({ styles: [{ ...goodStyle, curve: { preamp: "0" } }] }),
      [
        "Style at index 0 must have a finite preamp number",
        "Style at index 0 must have a bands array",
      ],
    ],
    [
      "bands",
      doc({
        styles: [
          {
            ...goodStyle,
            curve: { preamp: 0, bands: [null, { kind: "pk", fc: "1", gain: null }] },
          },
        ],
      }),
      [
        "Band at index 0 of style at index 0 must be an object",
        "Band at index 1 of style at index 0 must have a valid kind (PK, LSC, HSC, LP, HP)",
        "Band at index 1 of style at index 0 must have a finite fc number",
        "Band at index 1 of style at index 0 must have a finite gain number",
        "Band at index 1 of style at index 0 must have a finite q number",
      ],
    ],
    [
      "game",
      doc({ games: ["g", { versions: 3 }] }),
      [
        "Game at index 0 must be an object",
        "Game at index 1 must have a string id",
        "Game at index 1 must have a string name",
        "Game at index 1 must have a string genre",
        "Game at index 1 must have a string defaultStyle",
        "Game at index 1: versions must be an array",
      ],
    ],
    [
      "versions",
      doc({
        games: [
          {
            ...goodGame,
            versions: [
              { id: "v1", name: "V1", curve: { bands: [1, "x"] } },
              { id: "v2", curve: { bands: [] } },
              null,
              { id: "v4", name: "V4", curve: 0 },
              { id: "v5", name: "V5", curve: { bands: {} } },
            ],
          },
        ],
      }),
      [
        "Game 0 version 1 needs a string id and name",
        "Game 0 version 2 needs a string id and name",
        "Game 0 version 2 needs curve.bands",
        "Game 0 version 3 needs curve.bands",
        "Game 0 version 4 needs curve.bands",
      ],
    ],
    [
      "versions null",
      doc({ games: [{ ...goodGame, versions: null }] }),
      ["Game at index 0: versions must be an array"],
    ],
    [
      "preset without tune",
      doc({ presets: [{ id: "p", name: "P" }] }),
      ["Preset at index 0 must have a valid tune object"],
    ],
    [
      "preset fields",
      doc({
        presets: [
          7,
          {
            id: 1,
            name: 2,
            tune: { selfGun: 100.5, bassCut: -1, upmix: "Wide", hrir: "KEMAR" },
            gainDb: Infinity,
            boostDb: "4",
          },
        ],
      }),
      [
        "Preset at index 0 must be an object",
        "Preset at index 1 must have a string id",
        "Preset at index 1 must have a string name",
        "Preset at index 1 must have a string style in tune",
        "Preset at index 1 must have a selfGun number between 0 and 100",
        "Preset at index 1 must have a bassCut number between 0 and 100",
        "Preset at index 1 has an unknown upmix style",
        "Preset at index 1 must have a valid hrir (kemar, human, synthetic, custom, off)",
        "Preset at index 1 must have a finite gainDb number",
        "Preset at index 1 must have a finite boostDb number",
      ],
    ],
    [
      "former format, edge values",
      doc({
        format: "brimvale.library",
        presets: [
          {
            ...goodPreset,
            tune: { style: "s", selfGun: 100, bassCut: 0, hrir: "kemar", upmix: "wide" },
          },
        ],
      }),
      [],
    ],
  ])("%s", (_name, value, errors) => {
    const check = validateLibrary(value);
    expect(check.errors).toEqual(errors);
    expect(check.library === null).toBe(errors.length > 0);
  });

  it("keeps only the first 20 messages, in test order", () => {
    const styles = Array.from({ length: 25 }, () => ({
      id: 1,
      name: "n",
      blurb: "b",
      curve: { preamp: 0, bands: [] },
    }));
    const check = validateLibrary(doc({ styles }));
    expect(check.errors).toEqual(
      Array.from({ length: 20 }, (_, i) => `Style at index ${i} must have a string id`),
    );
  });

  it("returns the library without format and version, presets curated, unknown members kept", () => {
    const check = validateLibrary(doc({ extra: 1, styles: [{ ...goodStyle, colour: "red" }] }));
    expect(check.library).toEqual({
      id: "x",
      name: "X",
      updated: "today",
      styles: [{ ...goodStyle, colour: "red" }],
      games: [goodGame],
      presets: [{ ...goodPreset, curated: true }],
    });
  });

  it("passes the built-in library", () => {
    expect(validateLibrary(builtinLibrary).errors).toEqual([]);
  });
});

describe("stored feed libraries", () => {
  beforeEach(() => localStorage.clear());

  it("reads the documents that pass, in stored order", () => {
    writeFeedLibraries([doc({ id: "a" }), doc({ version: 2 }), doc({ id: "c" })]);
    expect(JSON.parse(localStorage.getItem(feedLibrariesKey)!)[1].version).toBe(2);
    expect(readFeedLibraries().map((l) => l.id)).toEqual(["a", "c"]);
  });

  it.each(["{}", "oops", "null", "[1]"])("reads %j as no libraries", (text) => {
    localStorage.setItem(feedLibrariesKey, text);
    expect(readFeedLibraries()).toEqual([]);
  });

  it("reads an absent key as no libraries", () => {
    expect(readFeedLibraries()).toEqual([]);
  });
});
