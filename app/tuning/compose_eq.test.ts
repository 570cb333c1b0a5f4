import { describe, expect, it } from "vitest";
import { checkedBuiltinLibrary, mergeLibrary } from "./builtin_library";
import { composeEq, tuneCurve } from "./compose_eq";
import { flatCurve, printPeq } from "./eq_curves";
import type { Tune } from "../store/app_types";

const lib = checkedBuiltinLibrary();
const tune = (over: Partial<Tune> = {}): Tune => ({
  style: "natural",
  selfGun: 0,
  bassCut: 0,
  hrir: "kemar",
  ...over,
});
const headphoneText =
  "Preamp: -6.2 dB\nFilter 1: ON LSC Fc 105 Hz Gain 6.0 dB Q 0.70\nFilter 2: ON PK Fc 3000 Hz Gain -3 dB Q 1\n";

describe("composeEq", () => {
  it("composes the default tune to the flat curve in every mode", () => {
    for (const mode of ["eq", "target", "none"]) {
      expect(composeEq(undefined, mode, tune(), "general", lib).total).toBe(flatCurve);
    }
    expect(
      composeEq(headphoneText, "none", tune({ style: "steps", selfGun: 50 }), "cs2", lib).total,
    ).toBe(flatCurve);
  });

  it("gives the stated text for a full tune", () => {
    const c = composeEq(
      headphoneText,
      "target",
      tune({ style: "steps", selfGun: 60, bassCut: 45, version: "v2" }),
      "cs2",
      lib,
    );
    expect(c.headphone).toBe(flatCurve);
    expect(printPeq(c.total)).toBe(
      "Preamp: -2.7 dB\n" +
        "Filter 1: ON PK Fc 2200 Hz Gain 3.0 dB Q 1.00\n" +
        "Filter 2: ON PK Fc 4200 Hz Gain 2.0 dB Q 1.40\n" +
        "Filter 3: ON LSC Fc 120 Hz Gain -3.0 dB Q 0.70\n" +
        "Filter 4: ON LSC Fc 90 Hz Gain -2.0 dB Q 0.70\n" +
        "Filter 5: ON PK Fc 6500 Hz Gain 1.5 dB Q 1.20\n" +
        "Filter 6: ON PK Fc 1400 Hz Gain -3.6 dB Q 0.60\n" +
        "Filter 7: ON HP Fc 92 Hz Q 0.71\n",
    );
    expect(c.total.preamp).toBeCloseTo(-2.66, 2);
  });

  it.each([
    ["c-ranked", "Preamp: -1.4 dB"],
    ["c-steps", "Preamp: -2.0 dB"],
    ["c-story", "Preamp: -4.0 dB"],
    ["c-chat", "Preamp: -0.7 dB"],
  ])("gives preset %s the preamp %s", (id, line) => {
    const p = lib.presets.find((x) => x.id === id)!;
    expect(
      printPeq(composeEq(undefined, "target", p.tune, "general", lib).total).split("\n")[0],
    ).toBe(line);
  });

  it("never boosts, and shows a high-pass's tiny overshoot as -0.0", () => {
    expect(printPeq(composeEq(undefined, "eq", tune({ selfGun: 50 }), "general", lib).total)).toBe(
      "Preamp: 0.0 dB\nFilter 1: ON PK Fc 1400 Hz Gain -3.0 dB Q 0.60\n",
    );
    expect(printPeq(composeEq(undefined, "eq", tune({ bassCut: 100 }), "general", lib).total)).toBe(
      "Preamp: -0.0 dB\nFilter 1: ON HP Fc 180 Hz Q 0.71\n",
    );
  });

  it("puts headphone bands first in mode eq and ignores every source preamp", () => {
    const feedLib = mergeLibrary(lib, {
      ...lib,
      styles: [{ id: "natural", name: "N", blurb: "", curve: { preamp: -5, bands: [] } }],
      games: [],
      presets: [],
    });
    const c = composeEq(headphoneText, "eq", tune({ selfGun: 100 }), "general", feedLib);
    expect(c.headphone.preamp).toBe(-6.2);
    expect(c.tune.preamp).toBe(-5);
    expect(c.total.bands.map((b) => `${b.kind}${b.fc}`)).toEqual(["LSC105", "PK3000", "PK1400"]);
    expect(c.total.bands[2]).toEqual({ kind: "PK", fc: 1400, gain: -6, q: 0.6 });
    // The low shelf peaks near +6 dB: only the bands decide the preamp.
    expect(c.total.preamp).toBeLessThan(-5.5);
    expect(c.total.preamp).toBeGreaterThan(-6.01);
    // Without an active entry (or with an empty text) only the tune bands remain.
    expect(
      composeEq(undefined, "eq", tune({ selfGun: 100 }), "general", feedLib).total.bands,
    ).toHaveLength(1);
    expect(
      composeEq("", "eq", tune({ selfGun: 100 }), "general", feedLib).total.bands,
    ).toHaveLength(1);
  });

  it("falls back to the first style and the game's first version", () => {
    expect(tuneCurve(tune({ style: "gone" }), "cs2", lib).bands).toEqual([]);
    expect(tuneCurve(tune({ style: "comp", version: "v9" }), "cs2", lib).bands).toEqual(
      lib.styles[2]!.curve.bands,
    );
    expect(tuneCurve(tune({ version: "v2" }), "unknown-game", lib).bands).toEqual([]);
    expect(tuneCurve(tune({ bassCut: 45 }), "general", lib).bands).toEqual([
      { kind: "HP", fc: 92, gain: 0, q: 0.71 },
    ]);
  });

  it("drops bands that the relay would refuse", () => {
    const text =
      "Filter 1: ON PK Fc 0 Hz Gain 2 dB Q 1\nFilter 2: ON PK Fc 100 Hz Gain 2 dB Q 0\n" +
      "Filter 3: ON PK Fc . Hz Gain 2 dB Q 1\nFilter 4: ON PK Fc 0.4 Hz Gain 2 dB Q 1\nFilter 5: ON PK Fc 200 Hz Gain 2 dB Q 1\n";
    const garbage = mergeLibrary(lib, {
      ...lib,
      styles: [],
      presets: [],
      games: [
        {
          id: "cs2",
          name: "CS",
          genre: "",
          defaultStyle: "",
          versions: [
            {
              id: "v1",
              name: "V1",
              curve: {
                bands: [
                  null,
                  4,
                  { kind: "XX", fc: 100, gain: 1, q: 1 },
                  { kind: "PK", fc: 500, gain: 1, q: 1 },
                ],
              },
            },
          ],
        },
      ],
    });
    const c = composeEq(text, "eq", tune(), "cs2", garbage);
    expect(c.total.bands).toEqual([
      { kind: "PK", fc: 200, gain: 2, q: 1 },
      { kind: "PK", fc: 500, gain: 1, q: 1 },
    ]);
    expect(Number.isFinite(c.total.preamp)).toBe(true);
    expect(printPeq(c.total)).not.toMatch(/NaN|Infinity/);
  });
});
