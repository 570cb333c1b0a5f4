import { describe, expect, it } from "vitest";
import { nearestBoostStep, readLevel, sanitizeLevels, sanitizeTune } from "./preset_levels";

describe("levels of presets from outside", () => {
  it.each([
    [3, 3],
    [" 2.5 ", 2.5],
    ["", 0],
    ["  ", 0],
    [true, 1],
    [false, 0],
    [null, 0],
    [undefined, -1],
    ["0x10", -1],
    ["Infinity", -1],
    [Number.POSITIVE_INFINITY, -1],
    [Number.NaN, -1],
    [250, 100],
    [-5, 0],
  ])("readLevel(%j) in 0..100, fallback -1, gives %j", (v, n) => {
    expect(readLevel(v, 0, 100, -1)).toBe(n);
  });

  it.each([
    [2, 0],
    [3, 4],
    [6, 4],
    [10, 8],
    [11, 12],
    [12, 12],
  ])("boost %j dB goes to the step %j", (db, step) => expect(nearestBoostStep(db)).toBe(step));

  it("keeps only the known members of a tune, each checked", () => {
    expect(
      sanitizeTune({
        style: "steps",
        selfGun: "40.5",
        bassCut: 200,
        hrir: "HUMAN",
        upmix: "wide",
        version: "x".repeat(50),
        extra: 1,
      }),
    ).toEqual({
      style: "steps",
      selfGun: 40.5,
      bassCut: 100,
      hrir: "kemar",
      upmix: "wide",
      version: "x".repeat(40),
    });
    expect(sanitizeTune({ style: "gone", upmix: "loud", version: 2 })).toEqual({
      style: "natural",
      selfGun: 0,
      bassCut: 0,
      hrir: "kemar",
    });
    expect(sanitizeLevels({ gainDb: 99, boostDb: "10" })).toEqual({ gainDb: 6, boostDb: 8 });
  });
});
