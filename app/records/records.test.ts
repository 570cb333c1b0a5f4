import { describe, expect, it } from "vitest";
import {
  readDeviceList,
  readDiagnosticStatus,
  readHealthReport,
  readRelayStatus,
  readVolumeState,
} from "./relay_records";
import { readTapApps, readTapStatus } from "./tap_records";

describe("the relay's answers as they enter the page", () => {
  it.each<[string, unknown]>([
    ["null", null],
    ["a text", "running"],
    ["a list", [1, 2]],
    ["true", true],
  ])("a status that is %s is no status", (_name, answer) => {
    expect(readRelayStatus(answer)).toBe(null);
    expect(readDiagnosticStatus(answer)).toBe(null);
  });

  it("keeps the fields of their type and gives the others their defaults", () => {
    const status = readRelayStatus({
      state: "running",
      message: 5,
      stats: { latencyMs: 12.5, receiving: "yes", underruns: Number.NaN, source: "CABLE" },
      config: { output: "Headphones", block: "32", raw: true },
      live: { gainDb: -3, mute: 1, upmix: "wide" },
      meters: { outPeakLDb: -Infinity, outPeakRDb: "loud" },
      active: true,
    });
    expect(status).toEqual({
      state: "running",
      message: "",
      stats: { latencyMs: 12.5, source: "CABLE" },
      eqBands: 0,
      config: {
        capture: "",
        loopback: "",
        output: "Headphones",
        hrir: "",
        shared: false,
        block: 0,
        targetMs: 0,
        raw: true,
      },
      active: true,
      safe: false,
      live: { gainDb: -3, boostDb: 0, balanceDb: 0, bypass: false, mute: false, upmix: "wide" },
      meters: { outPeakLDb: -Infinity, outPeakRDb: -Infinity },
    });
  });

  it("lists only the devices that have a name, and reads the other records", () => {
    expect(
      readDeviceList({
        render: [{ name: "Headphones", default: true }, { default: true }, "Speakers", null],
        capture: "none",
      }),
    ).toEqual({ render: [{ name: "Headphones", default: true }], capture: [] });
    expect(readDeviceList(null)).toEqual({ render: [], capture: [] });
    expect(readVolumeState({ device: "Headphones", level: "0.5", muted: true })).toEqual({
      device: "Headphones",
      level: 0,
      muted: true,
    });
    expect(
      readHealthReport({ issues: [{ id: "x", text: "Loudness", device: 3 }, "bad"], lastError: 1 }),
    ).toEqual({ devices: [], issues: [{ id: "x", severity: "", text: "Loudness", fix: "" }] });
    expect(readDiagnosticStatus({ running: true, elapsed: 3, seconds: "120" })).toEqual({
      running: true,
      elapsed: 3,
      seconds: 0,
      result: "",
      error: "",
    });
  });
});

describe("the stream tap's answers as they enter the page", () => {
  it("reads a status line, keeping silence as -Infinity and a failed source as failed", () => {
    expect(readTapStatus(null)).toBe(null);
    expect(readTapStatus({ running: 1, error: null, stats: "x" })).toEqual({
      running: false,
      error: "",
      stats: null,
    });
    expect(
      readTapStatus({
        running: true,
        error: "",
        stats: {
          paused: true,
          limitDb: -0.5,
          sources: [{ ok: true, peakDb: -Infinity, driftPpm: 2, underruns: 1, gaps: 4 }, 7],
        },
      }),
    ).toEqual({
      running: true,
      error: "",
      stats: {
        paused: true,
        limitDb: -0.5,
        sources: [
          { ok: true, peakDb: -Infinity, driftPpm: 2, underruns: 1, gaps: 4 },
          { ok: false, peakDb: -Infinity, driftPpm: 0, underruns: 0 },
        ],
      },
    });
  });

  it("lists the applications that name an executable", () => {
    expect(
      readTapApps([
        { pid: 1, exe: "cs2.exe", state: "playing" },
        { pid: 2, exe: "x.exe", state: "gone" },
        { pid: 3 },
        null,
      ]),
    ).toEqual([
      { pid: 1, exe: "cs2.exe", state: "playing" },
      { pid: 2, exe: "x.exe", state: "expired" },
    ]);
    expect(readTapApps({ apps: [] })).toEqual([]);
  });
});
