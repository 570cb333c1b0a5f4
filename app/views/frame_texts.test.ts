import { describe, expect, it } from "vitest";
import type { RelayStatus } from "../records/relay_records";
import { checkedBuiltinLibrary } from "../tuning/builtin_library";
import { nearestGunLevel } from "../tuning/tables";
import { muteKeyToggles, outputOptions } from "./dock";
import { bannerFor, engineErrorAdvice } from "./engine_banner";
import {
  dropoutText,
  formatText,
  gameChipText,
  latencyText,
  meterPercent,
  statsOf,
} from "./status_bar";
import { firstTipIndex, stepTip, tipsOf } from "./tips_bar";
import { enginePill } from "./top_bar";
import { dockVolumeTitle, signedDb, volumePercent } from "./volume_text";

const status = (fields: Record<string, unknown>) => fields as unknown as RelayStatus;

describe("engine pill", () => {
  it.each([
    [
      "a relay error wins",
      status({ state: "running", stats: { receiving: true } }),
      "relay not running (refused)",
      "bad",
      "Engine offline",
    ],
    ["no status yet", null, "", "warn", "Connecting"],
    [
      "running and receiving",
      status({ state: "running", stats: { receiving: true } }),
      "",
      "ok",
      "Engine · live",
    ],
    [
      "running, silent",
      status({ state: "running", stats: { receiving: false } }),
      "",
      "ok",
      "Engine · idle",
    ],
    [
      "running, empty statistics",
      status({ state: "running", stats: {} }),
      "",
      "ok",
      "Engine · idle",
    ],
    ["running, no statistics at all", status({ state: "running" }), "", "ok", "Engine · idle"],
    ["audio off", status({ state: "off", stats: {} }), "", "warn", "Engine · off"],
    ["fatal error", status({ state: "error", stats: {} }), "", "bad", "Engine · stopped"],
    ["waiting", status({ state: "waiting", stats: {} }), "", "warn", "Engine · waiting"],
    ["starting", status({ state: "starting", stats: {} }), "", "warn", "Engine · starting"],
  ])("%s", (_, s, error, state, text) => {
    const pill = enginePill(s, error);
    expect([pill.state, pill.text]).toEqual([state, text + " · Lib OK"]);
  });

  it.each([
    [
      "the status message first",
      status({ state: "waiting", message: "no active output" }),
      "lost",
      "no active output",
    ],
    ["then the relay error", status({ state: "waiting", message: "" }), "lost", "lost"],
    [
      "the error with no status",
      null,
      "relay did not answer within 5 s",
      "relay did not answer within 5 s",
    ],
    ["else the fixed text", status({ state: "running", message: "" }), "", "Audio engine status"],
    [
      "a message that is no text is ignored",
      status({ state: "running", message: 7 }),
      "",
      "Audio engine status",
    ],
  ])("tooltip: %s", (_, s, error, title) => {
    expect(enginePill(s, error).title).toBe(title);
  });
});

describe("volume texts", () => {
  it.each([
    [-40, 1, "-40.0"],
    [-20, 10, "-20.0"],
    [-6, 50, "-6.0"],
    [-3, 71, "-3.0"],
    [-0.5, 94, "-0.5"],
    [0, 100, "0.0"],
    [1.25, 115, "+1.3"],
    [2.5, 133, "+2.5"],
    [3, 141, "+3.0"],
    [6, 200, "+6.0"],
    [Number.NaN, 100, "0.0"],
    [undefined, 100, "0.0"],
  ])("%s dB is %s percent and reads %s", (gain, percent, db) => {
    expect(volumePercent(gain)).toBe(percent);
    expect(signedDb(gain)).toBe(db);
  });

  it("dock tooltip", () => {
    expect(dockVolumeTitle(-6.5)).toBe("-6.5 dB · double-click for 100%");
    expect(dockVolumeTitle(3)).toBe("+3.0 dB · double-click for 100%");
  });
});

describe("engine error advice", () => {
  const feedback = 'output "Headphones" is the loopback source; that would feed back';
  it.each([
    [
      feedback,
      "Headphones",
      "Your game sound source and your headphones are the same device (Headphones).",
    ],
    [feedback, "", "Your game sound source and your headphones are the same device."],
    ["it would FEED BACK", "", "Your game sound source and your headphones are the same device."],
    ['no active render endpoint matches "Buds"', "", "A device Korvane uses is not connected."],
    ["device not found", "", "A device Korvane uses is not connected."],
    [
      '"USB" matches several devices; be more specific',
      "",
      "A device Korvane uses is not connected.",
    ],
    ["exclusive mode not found", "", "A device Korvane uses is not connected."],
    ["Exclusive mode refused by the device", "", "This device does not allow exclusive mode."],
    ["unsupported capture format", "", "The audio engine stopped."],
    ["", "", "The audio engine stopped."],
    ["cannot connect to the sound server: Connection refused", "", "No sound server answers."],
    ["cannot connect to the sound server", "Headphones", "No sound server answers."],
  ])("%j (output %j)", (message, output, title) => {
    expect(engineErrorAdvice(message, output).title).toBe(title);
  });

  it("fix texts", () => {
    expect(engineErrorAdvice("", "").fix).toBe("Run the self-check in Help for details.");
    expect(engineErrorAdvice("unsupported capture format", "").fix).toBe(
      "unsupported capture format",
    );
    expect(engineErrorAdvice("exclusive", "").fix).toBe(
      "Choose Shared in Settings → Engine (Bluetooth devices are always shared).",
    );
  });
});

describe("engine banner choice", () => {
  const running = (stats: Record<string, unknown>) =>
    status({ state: "running", message: "", stats });
  it.each([
    ["7 s silent", running({ seconds: 7, receiving: false }), true, null],
    ["8 s silent", running({ seconds: 8, receiving: false, source: "Game Out" }), true, "no-sound"],
    ["8 s, receiving", running({ seconds: 8, receiving: true }), true, null],
    ["no seconds yet", running({ receiving: false }), true, null],
    ["seconds not a number", running({ seconds: "9", receiving: false }), true, null],
    ["audio switched off", running({ seconds: 30, receiving: false }), false, null],
    ["error", status({ state: "error", message: "x", stats: {} }), true, "stopped"],
    [
      "waiting with its reason",
      status({ state: "waiting", message: "x", stats: {} }),
      true,
      "stopped",
    ],
    ["waiting, no reason", status({ state: "waiting", message: "", stats: {} }), true, null],
    ["starting", status({ state: "starting", message: "", stats: {} }), true, null],
    ["no status", null, true, null],
    [
      "no cable: its own source by loopback",
      running({ seconds: 30, receiving: true, loopback: true, source: "Speakers" }),
      true,
      "no-cable",
    ],
    ["the cable", running({ seconds: 30, receiving: true, loopback: false }), true, null],
  ])("%s", (_, s, active, kind) => {
    expect(bannerFor(s, active, "Headphones")?.kind ?? null).toBe(kind);
  });

  it("a chosen loopback source is no missing cable", () => {
    const chosen = status({
      state: "running",
      message: "",
      stats: { seconds: 30, receiving: true, loopback: true },
      config: { capture: "", loopback: "Speakers", output: "Headphones" },
    });
    expect(bannerFor(chosen, true, "Headphones")).toBeNull();
  });

  it("asks for the output until one is chosen; an engine error comes first", () => {
    expect(bannerFor(status({ state: "off", message: "", stats: {} }), true, "")).toEqual({
      kind: "pick-output",
    });
    expect(bannerFor(running({ seconds: 30, receiving: false }), true, "")?.kind).toBe(
      "pick-output",
    );
    const noServer = status({
      state: "waiting",
      message: "cannot connect to the sound server: Connection refused",
      stats: {},
    });
    expect(bannerFor(noServer, true, "")?.kind).toBe("stopped");
    expect(bannerFor(null, true, "")).toBeNull();
  });

  it("names the source, or says 'the source'", () => {
    const b = bannerFor(
      running({ seconds: 9, receiving: false, source: "Game Out" }),
      true,
      "Headphones",
    );
    expect(b).toEqual({ kind: "no-sound", source: "Game Out" });
    expect(bannerFor(running({ seconds: 9, source: "" }), true, "Headphones")).toEqual({
      kind: "no-sound",
      source: "the source",
    });
  });
});

describe("status bar texts", () => {
  it.each([
    [-180, 0],
    [-60, 0],
    [-30, 50],
    [0, 100],
    [3, 100],
    [Number.NaN, 0],
    [undefined, 0],
  ])("meter at %s dB: %s%%", (db, pct) => {
    expect(meterPercent(db)).toBe(pct);
  });

  const run = (stats: Record<string, unknown>) => status({ state: "running", stats });
  it.each([
    [
      "full figures",
      run({ latencyMs: 12.34, inputChannels: 8, sampleRate: 48000, exclusive: true, underruns: 3 }),
      "12.3 ms",
      "8 ch · 48 kHz · Exclusive",
      "3 dropouts",
    ],
    [
      "44.1 kHz shared",
      run({ latencyMs: 5, inputChannels: 2, sampleRate: 44100 }),
      "5.0 ms",
      "2 ch · 44.1 kHz · Shared",
      "",
    ],
    ["no rate", run({ inputChannels: 2 }), "– ms", "2 ch · 0 kHz · Shared", ""],
    ["zeros", run({ latencyMs: 0, inputChannels: 0, underruns: 0 }), "– ms", "–", ""],
    ["empty statistics", run({}), "– ms", "–", ""],
    [
      "values that are no numbers",
      run({ latencyMs: "NaN", inputChannels: null, underruns: "3" }),
      "– ms",
      "–",
      "",
    ],
    [
      "not running",
      status({ state: "waiting", stats: { latencyMs: 9, inputChannels: 8, underruns: 2 } }),
      "– ms",
      "–",
      "",
    ],
    ["no status", null, "– ms", "–", ""],
  ])("%s", (_, s, latency, format, dropouts) => {
    expect([latencyText(s), formatText(s), dropoutText(s)]).toEqual([latency, format, dropouts]);
  });

  it("reads no statistics from a malformed status", () => {
    expect(statsOf(status({ state: "running", stats: null }))).toEqual({});
  });

  it.each([
    ["cs2", undefined, "Counter-Strike 2 V1"],
    ["cs2", "v2", "Counter-Strike 2 V2"],
    ["cs2", "v9", "Counter-Strike 2 V1"],
    ["general", undefined, "General"],
    ["nowhere", undefined, "nowhere"],
  ])("game chip of %s (version %s)", (game, version, text) => {
    const tune = { style: "natural", selfGun: 0, bassCut: 0, hrir: "kemar", version };
    expect(gameChipText(checkedBuiltinLibrary(), game, tune)).toBe(text);
  });

  it.each([
    [0, "Off"],
    [12.5, "Off"],
    [13, "Light"],
    [40, "Medium"],
    [60, "Medium"],
    [87.5, "Strong"],
    [90, "Max"],
    [Number.NaN, "Off"],
  ])("Self Gun %s is %s", (v, label) => {
    expect(nearestGunLevel(v).label).toBe(label);
  });
});

describe("tips paging", () => {
  it.each([
    [0, 16, 0],
    [0.5, 16, 8],
    [0.9999, 16, 15],
    [0.7, 1, 0],
    [0.7, 0, 0],
  ])("random %s over %s tips starts at %s", (r, n, i) => {
    expect(firstTipIndex(r, n)).toBe(i);
  });

  it.each([
    [15, 1, 16, 0],
    [0, -1, 16, 15],
    [3, 1, 16, 4],
    [0, 1, 1, 0],
    [0, -1, 1, 0],
    [0, 1, 0, 0],
  ])("from %s by %s of %s tips: %s", (i, step, n, next) => {
    expect(stepTip(i, step, n)).toBe(next);
  });

  it.each([
    [{ version: 1, tips: ["a", "b"] }, ["a", "b"]],
    [{ version: 1, tips: ["a", 3, null, "b"] }, ["a", "b"]],
    [{ version: 1 }, []],
    [{ tips: "a" }, []],
    [null, []],
    ["tips", []],
  ])("tips of %j", (file, tips) => {
    expect(tipsOf(file)).toEqual(tips);
  });
});

describe("dock", () => {
  const list = {
    render: [
      { name: "Headphones", default: false },
      { name: "Speakers", default: true },
    ],
    capture: [],
  };
  it.each([
    ["no list, nothing stored", null, "", [""]],
    ["no list, a stored device", null, "USB DAC", ["", "USB DAC"]],
    ["listed stored device", list, "Speakers", ["", "Headphones", "Speakers"]],
    ["stored device that is gone", list, "USB DAC", ["", "Headphones", "Speakers", "USB DAC"]],
    [
      "malformed entries left out",
      { render: [{ name: 3 }, null, { name: "A" }], capture: [] },
      "",
      ["", "A"],
    ],
  ])("output options: %s", (_, l, stored, values) => {
    expect(outputOptions(l as never, stored).map((o) => o.value)).toEqual(values);
  });

  function keyOn(target: HTMLElement, init: KeyboardEventInit): boolean {
    let toggles = false;
    const listener = (e: KeyboardEvent) => {
      toggles = muteKeyToggles(e);
    };
    window.addEventListener("keydown", listener);
    target.dispatchEvent(new KeyboardEvent("keydown", { bubbles: true, ...init }));
    window.removeEventListener("keydown", listener);
    return toggles;
  }
  const make = (html: string) => {
    const host = document.createElement("div");
    host.innerHTML = html;
    document.body.append(host);
    return host.firstElementChild as HTMLElement;
  };
  it.each([
    ["m on the page", "<div></div>", { key: "m" }, true],
    ["M with Caps Lock", "<div></div>", { key: "M" }, true],
    ["Ctrl+M", "<div></div>", { key: "m", ctrlKey: true }, true],
    ["on a focused button", "<button></button>", { key: "m" }, true],
    ["Shift+M", "<div></div>", { key: "M", shiftKey: true }, false],
    ["Alt+M", "<div></div>", { key: "m", altKey: true }, false],
    ["Meta+M", "<div></div>", { key: "m", metaKey: true }, false],
    ["another key", "<div></div>", { key: "n" }, false],
    ["in a text field", "<input>", { key: "m" }, false],
    ["on a slider", '<input type="range">', { key: "m" }, false],
    ["on a check box", '<input type="checkbox">', { key: "m" }, false],
    ["in a select", "<select></select>", { key: "m" }, false],
    ["in a text area", "<textarea></textarea>", { key: "m" }, false],
  ])("mute key: %s", (_, html, init, toggles) => {
    expect(keyOn(make(html), init)).toBe(toggles);
  });
});
