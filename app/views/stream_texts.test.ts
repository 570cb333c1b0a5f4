import { describe, expect, it } from "vitest";
import type { RazoveRezStatus } from "../razoverez/tap_api";
import { appOptions, sourceNote } from "./razoverez_page";
import { faderNote, meterPercent, peakShieldNote } from "./stream_effects";

const running = (limitDb: number | undefined): RazoveRezStatus => ({
  running: true,
  error: "",
  stats: limitDb === undefined ? null : { paused: false, limitDb, sources: [] },
});

describe("stream-tap texts", () => {
  it.each([
    [-45, 25],
    [-30, 50],
    [-60, 0],
    [-180, 0],
    [-Infinity, 0],
    [0, 100],
    [3, 100],
    [undefined, 0],
    [Number.NaN, 0],
  ])("a peak of %s dB fills %s %%", (peak, percent) => {
    expect(meterPercent(peak)).toBe(percent);
  });

  it.each([
    [true, running(-0.1), "on · −1 dBFS ceiling"],
    [true, running(-0.2), "catching -0.2 dB"],
    [true, running(-6.04), "catching -6.0 dB"],
    [true, running(undefined), "on · −1 dBFS ceiling"],
    [true, { ...running(-3), running: false }, "on · −1 dBFS ceiling"],
    [false, running(-3), "off"],
  ])("PeakShield %s with %j reads %s", (on, status, text) => {
    expect(peakShieldNote(on, status)).toBe(text);
  });

  it.each([
    [-60, "Off", "Mute"],
    [-61, "Off", "Mute"],
    [-59, "-59 dB", "-59 dB"],
    [6, "6 dB", "6 dB"],
  ])("a fader at %s reads %s on the page and %s in the menu", (gain, page, menu) => {
    expect(faderNote(gain, "Off")).toBe(page);
    expect(faderNote(gain, "Mute")).toBe(menu);
  });

  it("lists the applications, marks playing ones and keeps a chosen one that is gone", () => {
    const apps = [
      { pid: 1, exe: "Discord.exe", state: "playing" as const },
      { pid: 2, exe: "Discord.exe", state: "idle" as const },
    ];
    expect(appOptions(apps, "halo.exe").map((o) => [o.value, o.text])).toEqual([
      ["", "Choose app…"],
      ["Discord.exe", "Discord.exe ▶"],
      ["Discord.exe", "Discord.exe"],
      ["halo.exe", "halo.exe (not running)"],
    ]);
    expect(appOptions(apps, "Discord.exe")).toHaveLength(3);
    expect(new Set(appOptions(apps, "").map((o) => o.key)).size).toBe(3);
  });

  it.each([
    [{ ok: true, peakDb: -20, driftPpm: 3.5, underruns: 2 }, "4 ppm · 2 drops"],
    [{ ok: false, peakDb: -180, driftPpm: 0, underruns: 0 }, "failed"],
  ])("source note %j", (s, text) => expect(sourceNote(s)).toBe(text));
});
