import { act, createElement } from "react";
import { createRoot } from "react-dom/client";
import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { installBridge } from "../bridge";
import { installFakeBridge, type FakeBridge } from "../fake_bridge";
import { appStore, createAppStore, currentTune, setPageStore } from "../store/app_store";
import type { AppFields, Preset } from "../store/app_types";
import { useRemoteControl } from "../hooks/use_remote_control";
import { normWord, pickByWord, remoteNumber, runRemoteCommand } from "./remote_control";

const devices = {
  render: [
    { name: "Headphones (USB Audio)", default: false },
    { name: "Speakers (HD Audio)", default: true },
  ],
  capture: [],
};

let fake: FakeBridge;
let hudOpen = false;

beforeEach(() => {
  localStorage.clear();
  setPageStore(createAppStore(() => null));
  fake = installFakeBridge();
  hudOpen = false;
  fake
    .on("relay_call", (a) => (a.method === "listDevices" ? devices : true))
    .on("toggle_hud", () => (hudOpen = !hudOpen))
    .on("razoverez_paused", () => false);
});
afterEach(() => {
  installBridge(null);
  setPageStore(null);
});

const saved = (id: string, name: string): Preset => ({
  id,
  name,
  curated: false,
  tune: { style: "voice", selfGun: 10, bassCut: 10, hrir: "human" },
  gainDb: 99, // out of range: loading clamps it
  boostDb: 6,
});

type Before = Partial<AppFields>;
type After = (s: AppFields) => unknown;

const tune = (s: AppFields) => currentTune(s);
const settings = (s: AppFields) => s.settings;

/** state before, word, argument, what to read after, its expected value */
const cases: [string, Before, string, string, After, unknown][] = [
  ["toggle", { active: true }, "toggle", "x", (s) => s.active, false],
  ["on", { active: false }, "on", "", (s) => s.active, true],
  ["off", {}, "off", "", (s) => s.active, false],
  ["style next after natural", {}, "style", "next", (s) => tune(s).style, "steps"],
  ["style prev from the first wraps", {}, "style", "prev", (s) => tune(s).style, "voice"],
  [
    "style unknown current counts as 0",
    { tunes: { general: { style: "gone", selfGun: 0, bassCut: 0, hrir: "kemar" } } },
    "style",
    "next",
    (s) => tune(s).style,
    "steps",
  ],
  ["style by name prefix", {}, "style", "foot", (s) => tune(s).style, "steps"],
  [
    "style empty word takes the first",
    { tunes: { general: { style: "cine", selfGun: 0, bassCut: 0, hrir: "kemar" } } },
    "style",
    "!!",
    (s) => tune(s).style,
    "natural",
  ],
  ["game by name prefix", {}, "game", "counter", (s) => s.game, "cs2"],
  ["game matching nothing", {}, "game", "cs", (s) => s.game, "general"],
  ["preset by id with hyphen", {}, "preset", "c-steps", (s) => s.lastPresetId, "c-steps"],
  [
    "preset by normalised id",
    {},
    "preset",
    "csteps",
    (s) => [tune(s).style, s.boostDb],
    ["steps", 4],
  ],
  [
    "preset next steps from the last loaded",
    { lastPresetId: "c-steps" },
    "preset",
    "next",
    (s) => s.lastPresetId,
    "c-story",
  ],
  [
    "preset next from none gives the second",
    {},
    "preset",
    "next",
    (s) => s.lastPresetId,
    "c-steps",
  ],
  [
    "preset prev from none gives the last saved",
    { presets: [saved("p1", "Mine")] },
    "preset",
    "prev",
    (s) => s.lastPresetId,
    "p1",
  ],
  [
    "preset levels are clamped",
    { presets: [saved("p1", "Mine")] },
    "preset",
    "mine",
    (s) => [s.gainDb, s.boostDb, tune(s).hrir],
    [6, 4, "human"],
  ],
  [
    "version next without a version yet",
    { game: "cs2" },
    "version",
    "next",
    (s) => tune(s).version,
    "v2",
  ],
  ["version for a game without versions", {}, "version", "next", (s) => tune(s).version, undefined],
  ["volume relative, clamped", { gainDb: 5 }, "volume", "+2", (s) => s.gainDb, 6],
  ["volume relative down, clamped", { gainDb: 5 }, "volume", "-50", (s) => s.gainDb, -40],
  ["volume absolute", { gainDb: 5 }, "volume", "3", (s) => s.gainDb, 3],
  ["volume keeps fractions", {}, "volume", "2.25", (s) => s.gainDb, 2.25],
  ["volume blank then sign is absolute", { gainDb: 5 }, "volume", " +2", (s) => s.gainDb, 2],
  ["volume empty", { gainDb: 5 }, "volume", "", (s) => s.gainDb, 5],
  ["volume word", { gainDb: 5 }, "volume", "loud", (s) => s.gainDb, 5],
  ["volume hex", { gainDb: 5 }, "volume", "0x3", (s) => s.gainDb, 5],
  ["volume Infinity", { gainDb: 5 }, "volume", "Infinity", (s) => s.gainDb, 5],
  ["volume overflow", { gainDb: 5 }, "volume", "1e999", (s) => s.gainDb, 5],
  ["gun rounds halves up", {}, "gun", "2.5", (s) => tune(s).selfGun, 3],
  ["gun clamps", {}, "gun", "-7", (s) => tune(s).selfGun, 0],
  [
    "gun empty is 0",
    { tunes: { general: { style: "natural", selfGun: 40, bassCut: 0, hrir: "kemar" } } },
    "gun",
    "",
    (s) => tune(s).selfGun,
    0,
  ],
  [
    "gun word",
    { tunes: { general: { style: "natural", selfGun: 40, bassCut: 0, hrir: "kemar" } } },
    "gun",
    "max",
    (s) => tune(s).selfGun,
    40,
  ],
  ["basscut", {}, "basscut", "101", (s) => tune(s).bassCut, 100],
  ["balance clamps", {}, "balance", "20", (s) => s.balanceDb, 12],
  ["balance empty is 0", { balanceDb: 3 }, "balance", "", (s) => s.balanceDb, 0],
  ["mute toggles", { muted: false }, "mute", "", (s) => s.muted, true],
  ["mute on", {}, "mute", "on", (s) => s.muted, true],
  ["mute 1", {}, "mute", "1", (s) => s.muted, true],
  ["mute ON is off", { muted: true }, "mute", "ON", (s) => s.muted, false],
  ["mute yes is off", { muted: true }, "mute", "yes", (s) => s.muted, false],
  ["bypass", {}, "bypass", "on", (s) => s.stereoBypass, true],
  ["boost High", {}, "boost", "High", (s) => s.boostDb, 12],
  ["boost max", { boostDb: 4 }, "boost", "max", (s) => s.boostDb, 4],
  ["hrir Human", {}, "hrir", "Human", (s) => tune(s).hrir, "human"],
  ["hrir unknown", {}, "hrir", "alien", (s) => tune(s).hrir, "kemar"],
  ["eq Flat", {}, "eq", "Flat", (s) => s.eqMode, "none"],
  ["eq headphone", { eqMode: "none" }, "eq", "headphone", (s) => s.eqMode, "eq"],
  ["eq other", {}, "eq", "loud", (s) => s.eqMode, "eq"],
  [
    "headphone by part of a name",
    {
      headphones: [
        { id: "a|x", name: "HD 600", source: "x", eqText: "", kind: "" },
        { id: "b|x", name: "DT 770 Pro", source: "x", eqText: "", kind: "" },
      ],
    },
    "headphone",
    "770",
    (s) => s.activeHeadphone,
    "b|x",
  ],
  [
    "headphone empty takes the first",
    { headphones: [{ id: "a|x", name: "HD 600", source: "x", eqText: "", kind: "" }] },
    "headphone",
    "",
    (s) => s.activeHeadphone,
    "a|x",
  ],
  ["unknown word", { active: true }, "explode", "", (s) => s.active, true],
];

describe("remote commands", () => {
  it.each(cases)("%s", (_name, before, cmd, arg, read, expected) => {
    appStore().getState().set(before);
    runRemoteCommand(cmd, arg);
    expect(read(appStore().getState())).toEqual(expected);
  });

  it("switch words for settings send their one field to the relay", async () => {
    runRemoteCommand("raw", "");
    runRemoteCommand("shared", "off");
    await Promise.resolve();
    expect(settings(appStore().getState())).toMatchObject({ raw: true, shared: false });
    expect(fake.relayCalls("setConfig").map((c) => c.params)).toEqual([
      { raw: true },
      { shared: false },
    ]);
  });

  it.each([
    ["source", "default", { loopback: "", capture: "" }],
    ["source", "speakers", { loopback: "Speakers (HD Audio)", capture: "" }],
    ["output", "Headphones (USB Audio)", { output: "Headphones (USB Audio)" }],
    ["output", "", { output: "Headphones (USB Audio)" }],
  ])("route word %s %j", async (cmd, arg, expected) => {
    appStore().getState().setSettings({ capture: "Line In", loopback: "x", output: "y" });
    runRemoteCommand(cmd, arg);
    // Nothing changes before the device list arrives; a change made meanwhile is kept.
    expect(settings(appStore().getState()).capture).toBe("Line In");
    appStore().getState().set({ active: false });
    await new Promise((r) => setTimeout(r, 0));
    const s = appStore().getState();
    expect(s.settings).toMatchObject(expected);
    expect(fake.relayCalls("setConfig").map((c) => c.params)).toEqual([
      {
        capture: s.settings.capture,
        loopback: s.settings.loopback,
        output: s.settings.output,
        active: false,
      },
    ]);
  });

  it("a route word whose name matches nothing, or a failed device list, changes nothing", async () => {
    runRemoteCommand("output", "monitor");
    fake.on("relay_call", () => {
      throw "relay not running (gone)";
    });
    runRemoteCommand("source", "speakers");
    await new Promise((r) => setTimeout(r, 0));
    expect(settings(appStore().getState())).toMatchObject({ output: "", loopback: "" });
    expect(fake.relayCalls("setConfig")).toEqual([]);
  });

  it("overlay follows each answer of the backend; stream-pause pauses a playing mix", async () => {
    runRemoteCommand("overlay", "");
    await new Promise((r) => setTimeout(r, 0));
    expect(appStore().getState().hudOn).toBe(true);
    runRemoteCommand("overlay", "");
    await new Promise((r) => setTimeout(r, 0));
    expect(appStore().getState().hudOn).toBe(false);
    runRemoteCommand("stream-pause", "");
    runRemoteCommand("card", "");
    await new Promise((r) => setTimeout(r, 0));
    expect(fake.callsOf("razoverez_control")).toEqual([{ what: "pause", value: 1 }]);
    expect(fake.callsOf("open_card")).toEqual([{}]);
  });

  it("swallows failures of the backend's commands", async () => {
    fake.on("toggle_hud", () => {
      throw "no window";
    });
    fake.on("razoverez_paused", () => true);
    fake.on("razoverez_control", () => {
      throw "RazoveRez is not running";
    });
    runRemoteCommand("overlay", "");
    runRemoteCommand("stream-pause", "");
    await new Promise((r) => setTimeout(r, 0));
    expect(appStore().getState().hudOn).toBe(false);
    expect(fake.callsOf("razoverez_control")).toEqual([{ what: "pause", value: 0 }]);
  });
});

describe("word helpers", () => {
  it.each([
    ["Footstep Focus", "footstepfocus"],
    ["c-ranked", "cranked"],
    ["De Fault", "default"],
    ["!!", ""],
  ])("normWord(%j) = %j", (text, word) => expect(normWord(text)).toBe(word));

  it("pickByWord prefers an exact id anywhere over a name, and a name over a prefix", () => {
    const list = [
      { id: "alpha", name: "Beta Max" },
      { id: "beta", name: "Alpha" },
      { id: "gamma", name: "Beta" },
    ];
    expect(pickByWord(list, null, "beta")?.id).toBe("beta");
    expect(pickByWord(list, null, "Alpha")?.id).toBe("alpha");
    expect(pickByWord(list, null, "bet")?.id).toBe("alpha");
    expect(pickByWord([], null, "next")).toBeUndefined();
    expect(pickByWord(list.slice(0, 1), "alpha", "prev")?.id).toBe("alpha");
  });

  it.each([
    ["2", 2],
    [" -1.5e1 ", -15],
    [".5", 0.5],
    ["", 0],
    ["0x10", null],
    ["Infinity", null],
    ["1e400", null],
    ["2 dB", null],
    ["+", null],
  ])("remoteNumber(%j) = %j", (arg, n) => expect(remoteNumber(arg)).toBe(n));
});

describe("the subscription", () => {
  it("carries out events in the main window and unsubscribes at unmount", async () => {
    const el = document.createElement("div");
    const root = createRoot(el);
    const Probe = () => {
      useRemoteControl();
      return null;
    };
    act(() => root.render(createElement(Probe)));
    fake.emit("remote-control", { cmd: "volume", arg: "-6" });
    expect(appStore().getState().gainDb).toBe(-6);
    act(() => root.unmount());
    await new Promise((r) => setTimeout(r, 0));
    expect(fake.listenerCount("remote-control")).toBe(0);
  });

  it("does not subscribe outside the desktop shell", () => {
    installBridge(null);
    const root = createRoot(document.createElement("div"));
    const Probe = () => {
      useRemoteControl();
      return null;
    };
    act(() => root.render(createElement(Probe)));
    act(() => root.unmount());
    expect(fake.listenerCount("remote-control")).toBe(0);
  });
});
