import { describe, expect, it } from "vitest";
import type { Preset, Tune } from "../store/app_types";
import { library } from "./builtin_library";
import {
  decodePresetCode,
  encodePresetCode,
  importedName,
  miniCurvePoints,
  newPresetId,
  presetBadge,
  presetSoundLine,
  presetStyleLine,
  sharePrefix,
} from "./preset_code";

const golden =
  "KORVANE-PRESET:eyJuYW1lIjoiw5xuw68g8J+OpyIsInR1bmUiOnsic3R5bGUiOiJjb21wIiwic2VsZkd1biI6NDAsImJhc3NDdXQiOjMwLCJocmlyIjoia2VtYXIifSwiZ2FpbkRiIjowLCJib29zdERiIjo0fQ==";

const tune = (t: Partial<Tune> = {}): Tune => ({
  style: "comp",
  selfGun: 40,
  bassCut: 30,
  hrir: "kemar",
  ...t,
});

/** A code of any JSON value, as another program might write it. */
const codeOf = (value: unknown, prefix = sharePrefix) => {
  let bin = "";
  for (const b of new TextEncoder().encode(JSON.stringify(value))) bin += String.fromCharCode(b);
  return prefix + btoa(bin);
};

describe("share codes", () => {
  it("writes the golden code and reads it back with a non-ASCII name", () => {
    const preset = { name: "Ünï 🎧", tune: tune(), gainDb: 0, boostDb: 4 };
    expect(encodePresetCode(preset)).toBe(golden);
    expect(decodePresetCode(golden)).toEqual(preset);
  });

  it("round-trips every tune member and keeps the tune's own order", () => {
    const preset = {
      name: "Night",
      tune: {
        style: "steps",
        selfGun: 12.5,
        bassCut: 0,
        hrir: "off",
        upmix: "wide",
        version: "v2",
      },
      gainDb: -3.5,
      boostDb: 8,
    };
    const code = encodePresetCode(preset);
    expect(atob(code.slice(sharePrefix.length))).toBe(
      '{"name":"Night","tune":{"style":"steps","selfGun":12.5,"bassCut":0,"hrir":"off","upmix":"wide","version":"v2"},"gainDb":-3.5,"boostDb":8}',
    );
    expect(decodePresetCode(code)).toEqual(preset);
  });

  const body = golden.slice(sharePrefix.length);
  it.each<[string, string, boolean]>([
    ["as written", golden, true],
    ["surrounded by blanks and line breaks", "  \n" + golden + "\r\n ", true],
    ["with the former prefix", "BRIMVALE-PRESET:" + body, true],
    ["without its padding", golden.replace(/=+$/, ""), true],
    ["broken into lines", sharePrefix + body.replace(/(.{20})/g, "$1\n"), true],
    ["with the prefix in lower case", "korvane-preset:" + body, false],
    ["with text before the prefix", "code: " + golden, false],
    [
      "with - and _ of the URL alphabet",
      sharePrefix + body.replace("+", "-").replace("/", "_"),
      false,
    ],
    ["with a length that leaves 1", golden.replace(/=+$/, "") + "A", false],
    ["without a prefix", body, false],
    ["of bytes that are no UTF-8", sharePrefix + btoa("\xff\xfe{}"), false],
    ["of text that is no JSON", sharePrefix + btoa("hello"), false],
    ["of a list", codeOf([{ tune: { style: "comp" } }]), false],
    ["of an object without tune", codeOf({ name: "x" }), false],
    ["of a tune whose style is a number", codeOf({ tune: { style: 3 } }), false],
    ["of a tune that is a list", codeOf({ tune: ["comp"] }), false],
  ])("a code %s reads: %s", (_name, code, ok) => {
    expect(decodePresetCode(code) !== null).toBe(ok);
  });

  it("cleans what it reads", () => {
    const read = decodePresetCode(
      codeOf({
        name: 12,
        tune: {
          style: "unknown",
          selfGun: 150,
          hrir: "KEMAR",
          upmix: "Wide",
          version: 2,
          extra: 1,
        },
        gainDb: 9,
        boostDb: 7,
      }),
    );
    expect(read).toEqual({
      name: "12",
      tune: { style: "natural", selfGun: 100, bassCut: 0, hrir: "kemar" },
      gainDb: 6,
      boostDb: 8,
    });
    expect(
      decodePresetCode(codeOf({ tune: { style: "cine", selfGun: "30", bassCut: -5 } })),
    ).toMatchObject({ name: "Imported", tune: { selfGun: 30, bassCut: 0 }, gainDb: 0, boostDb: 0 });
  });

  it.each<[unknown, string]>([
    [undefined, "Imported"],
    [null, "Imported"],
    [false, "Imported"],
    [0, "Imported"],
    ["", "Imported"],
    [" Pad ", " Pad "],
    [true, "true"],
    [-3.5, "-3.5"],
    [{ a: 1 }, "Imported"],
    ["x".repeat(70), "x".repeat(60)],
    // A cut inside a surrogate pair drops the lone half.
    ["y".repeat(59) + "🎧", "y".repeat(59)],
  ])("name %j imports as %j", (given, name) => {
    expect(importedName(given)).toBe(name);
  });
});

describe("saved presets", () => {
  it("takes the time as id and moves on past ids already taken", () => {
    expect(newPresetId([], 1700000000123)).toBe("u-1700000000123");
    expect(newPresetId([{ id: "u-5" }, { id: "u-6" }], 5)).toBe("u-7");
  });
});

describe("badges", () => {
  const preset = (p: Partial<Preset> = {}): Preset => ({
    id: "p1",
    name: "P",
    curated: false,
    tune: tune(),
    gainDb: 0,
    boostDb: 4,
    ...p,
  });

  it.each<[string, Partial<Preset>, Tune, number, string | null, string | null]>([
    ["same tune and Boost", {}, tune(), 4, null, "active"],
    ["volume is not compared", { gainDb: -20 }, tune(), 4, null, "active"],
    ["another Boost", {}, tune(), 8, null, null],
    ["another Boost, loaded last", {}, tune(), 8, "p1", "mod"],
    ["a tune change, loaded last", {}, tune({ selfGun: 41 }), 4, "p1", "mod"],
    ["a tune change, not loaded last", {}, tune({ selfGun: 41 }), 4, "p2", null],
    ["absent upmix equals off", {}, tune({ upmix: "off" }), 4, null, "active"],
    ["a kept upmix makes it modified", {}, tune({ upmix: "wide" }), 4, "p1", "mod"],
    ["a kept version differs from none", {}, tune({ version: "v2" }), 4, null, null],
    [
      "a number differs from its text",
      { tune: tune({ selfGun: "40" as never }) },
      tune(),
      4,
      null,
      null,
    ],
    ["40 equals 40.0", { tune: tune({ selfGun: 40.0 }) }, tune(), 4, null, "active"],
  ])("%s", (_name, p, current, boost, last, badge) => {
    expect(presetBadge(preset(p), current, boost, last)).toBe(badge);
  });

  it("marks Ranked Night modified right after loading it over a tune with upmix wide", () => {
    const ranked = library().presets.find((p) => p.name === "Ranked Night")!;
    const loaded = { ...tune({ style: "natural", upmix: "wide" }), ...ranked.tune };
    expect(presetBadge(ranked, loaded, ranked.boostDb, ranked.id)).toBe("mod");
  });
});

describe("card lines and the small curve", () => {
  it("draws a tune without bands as a flat line at 14", () => {
    const points = miniCurvePoints(tune({ style: "natural", selfGun: 0, bassCut: 0 }), "cs2");
    const list = points.split(" ");
    expect(list).toHaveLength(40);
    expect(list.slice(0, 3)).toEqual(["0.0,14.0", "2.6,14.0", "5.1,14.0"]);
    expect(list[39]).toBe("100.0,14.0");
  });

  it("clamps the curve to ±12 dB and lowers the line where the tune cuts", () => {
    const ys = miniCurvePoints(tune({ style: "natural", selfGun: 0, bassCut: 100 }), "general")
      .split(" ")
      .map((p) => Number(p.split(",")[1]));
    expect(ys[0]).toBe(26);
    expect(ys[39]).toBe(14);
  });

  it.each<[Partial<Preset>, string, string]>([
    [{}, "Competitive · Gun Medium", "Bass cut on · KEMAR head · Boost +4"],
    [
      { tune: tune({ style: "gone", selfGun: 87.5, bassCut: 0, hrir: "weird" }), boostDb: 0 },
      "gone · Gun Strong",
      "Bass cut off · Binaural",
    ],
    [
      { tune: tune({ hrir: "off", selfGun: 12.5 }) },
      "Competitive · Gun Off",
      "Bass cut on · Stereo · Boost +4",
    ],
  ])("%j: %s / %s", (p, styleLine, soundLine) => {
    const preset: Preset = {
      id: "x",
      name: "X",
      curated: true,
      tune: tune(),
      gainDb: 0,
      boostDb: 4,
      ...p,
    };
    expect(presetStyleLine(preset.tune)).toBe(styleLine);
    expect(presetSoundLine(preset)).toBe(soundLine);
  });
});
