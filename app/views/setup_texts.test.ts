import { describe, expect, it } from "vitest";
import type { EngineStats } from "../records/relay_records";
import { checkRoute, consoleInputTexts, deviceOptions, volumeText } from "./setup_texts";
import { balanceLabel, overlaySize } from "./settings_actions";

const devices = {
  render: [
    { name: "Headphones (USB Audio)", default: false },
    { name: "Speakers (HD Audio)", default: true },
  ],
  capture: [],
};

describe("Console input rows", () => {
  it.each<[string, EngineStats, boolean, Partial<ReturnType<typeof consoleInputTexts>>]>([
    ["silence", { inPeakDb: -180 }, true, { level: "no signal", barPercent: 0 }],
    ["exactly -150", { inPeakDb: -150 }, true, { level: "no signal" }],
    ["a peak", { inPeakDb: -3.04 }, true, { level: "-3.0 dBFS" }],
    ["above full scale", { inPeakDb: 1 }, true, { level: "1.0 dBFS", barPercent: 100 }],
    ["no peak yet", {}, true, { level: "no signal", barPercent: 0 }],
    ["latency 0", { latencyMs: 0 }, true, { latency: "–" }],
    ["8 ch at 48 kHz", { inputChannels: 8, sampleRate: 48000 }, true, { format: "8 ch · 48 kHz" }],
    ["2 ch at 44.1", { inputChannels: 2, sampleRate: 44100 }, true, { format: "2 ch · 44.1 kHz" }],
    [
      "not live",
      { inPeakDb: -3, latencyMs: 9, inputChannels: 2 },
      false,
      { level: "no signal", latency: "–", format: "–", barPercent: 0 },
    ],
  ])("%s", (_name, stats, live, expected) => {
    expect(consoleInputTexts(stats, live)).toMatchObject(expected);
  });
  it("fills the bar linearly from -60 dBFS", () => {
    expect(consoleInputTexts({ inPeakDb: -3.04 }, true).barPercent).toBeCloseTo(94.93, 2);
    expect(consoleInputTexts({ inPeakDb: -30 }, true).barPercent).toBe(50);
  });
});

describe("route checks", () => {
  it.each([
    [
      "echo",
      { loopback: "Headphones (USB Audio)", capture: "", output: "Headphones (USB Audio)" },
      false,
      devices,
      "Source and headphones",
    ],
    [
      "default is the headphones",
      { loopback: "", capture: "", output: "Speakers (HD Audio)" },
      false,
      devices,
      '"System default output" is your headphones (Speakers (HD Audio)).',
    ],
    [
      "no device list yet",
      { loopback: "", capture: "", output: "Speakers (HD Audio)" },
      false,
      null,
      null,
    ],
    [
      "console mode ignores the loopback draft",
      { loopback: "Speakers (HD Audio)", capture: "Line", output: "Speakers (HD Audio)" },
      true,
      devices,
      null,
    ],
  ] as const)("%s", (_name, draft, consoleMode, list, message) => {
    const check = checkRoute(draft, consoleMode, list);
    if (message === null) {
      expect(check.ok).toBe(true);
      if (check.ok) expect(check.route.loopback === "" || check.route.capture === "").toBe(true);
    } else {
      expect(check.ok ? "" : check.message).toContain(message);
    }
  });
});

describe("texts", () => {
  it("device options keep a stored device that is not listed", () => {
    expect(deviceOptions(devices.render, "Choose…", "Gone (USB)").map((o) => o.text)).toEqual([
      "Choose…",
      "Headphones (USB Audio)",
      "Speakers (HD Audio) (default)",
      "Gone (USB)",
    ]);
  });
  it.each([
    [{ device: "Phones", level: 0.8, muted: true }, "", "Phones: 80% (muted)"],
    [{ device: "Phones", level: 0.625, muted: false }, "", "Phones: 63%"],
    [null, "no default output", "no default output"],
  ])("volume text %j", (answer, error, text) => {
    expect(volumeText(answer, error)).toBe(text);
  });
  it.each([
    [0, "Centred"],
    [3, "Left −3 dB"],
    [-1.5, "Right −1.5 dB"],
    [0.5, "Left −0.5 dB"],
  ])("balance %d", (v, text) => expect(balanceLabel(v)).toBe(text));
  it.each([
    ["bar", "560 × 56"],
    ["corner", "250 × 120"],
    ["card", "300 × 150"],
  ])("overlay size of %s", (layout, size) => expect(overlaySize(layout)).toBe(size));
});
