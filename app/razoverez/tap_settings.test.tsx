import { act, createElement } from "react";
import { createRoot, type Root } from "react-dom/client";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { installBridge } from "../bridge";
import { installFakeBridge } from "../fake_bridge";
import { idleTapStatus, tapApi } from "./tap_api";
import {
  canStartTap,
  defaultTapSettings,
  tapStartBlocker,
  readTapSettings,
  tapSettingsKey,
  tapSourcesToSend,
  writeTapSettings,
  type TapSettings,
} from "./tap_settings";
import { useRazoveRez, type RazoveRezHook } from "../hooks/use_razoverez";

const game = (spec = "", gainDb = 0) => ({ kind: "game" as const, spec, gainDb });
const chat = (spec = "", gainDb = -6) => ({ kind: "chat" as const, spec, gainDb });
const desktop = (gainDb = -12) => ({ kind: "desktop" as const, spec: "", gainDb });
const settings = (fields: Partial<TapSettings>): TapSettings => ({
  ...defaultTapSettings(),
  ...fields,
});

beforeEach(() => localStorage.clear());
afterEach(() => installBridge(null));

describe("stored stream mix settings", () => {
  const store = (text: string) => localStorage.setItem(tapSettingsKey, text);

  it.each([
    ["nothing stored", null, {}],
    ["not JSON", "{nope", {}],
    ["not an object", "[1,2]", {}],
    ["only the mode", '{"mode":"tuned"}', { mode: "tuned" }],
    ["an empty source list", '{"sources":[]}', { sources: [] }],
    ["output and lift", '{"output":"Speakers","cueLift":40}', { output: "Speakers", cueLift: 40 }],
    // Field by field: a malformed field keeps its default, the others are taken.
    ["a bad mode", '{"mode":"loud","output":"X"}', { output: "X" }],
    ["a source with a bad kind", '{"sources":[{"kind":"tuned","spec":"","gainDb":0}]}', {}],
    ["a source without a gain", '{"sources":[{"kind":"game","spec":"a"}]}', {}],
    [
      "a list that is no list",
      '{"sources":{"kind":"game"},"peakShield":false}',
      { peakShield: false },
    ],
    ["a text lift", '{"cueLift":"40"}', {}],
    ["a lift out of range", '{"cueLift":250.4}', { cueLift: 100 }],
    ["a fractional lift", '{"cueLift":33.6}', { cueLift: 34 }],
    ["a null output", '{"output":null}', {}],
  ])("%s", (_name, text, expected) => {
    if (text !== null) store(text);
    expect(readTapSettings()).toEqual({ ...defaultTapSettings(), ...expected });
  });

  it("writes the record and tells this window", () => {
    const seen = vi.fn();
    window.addEventListener(tapSettingsKey, seen);
    const s = settings({ output: "Speakers", mode: "tuned" });
    writeTapSettings(s);
    window.removeEventListener(tapSettingsKey, seen);
    expect(JSON.parse(localStorage.getItem(tapSettingsKey)!)).toEqual(s);
    expect(seen).toHaveBeenCalledTimes(1);
    expect(readTapSettings()).toEqual(s);
  });
});

describe("what a start sends and whether it can start", () => {
  it.each<[string, Partial<TapSettings>, boolean]>([
    ["defaults (no output, no game)", {}, false],
    ["clean with an empty game", { output: "Out", sources: [game(), desktop()] }, false],
    [
      "tuned with the same settings",
      { output: "Out", mode: "tuned", sources: [game(), desktop()] },
      true,
    ],
    [
      "tuned, but chat names nothing",
      { output: "Out", mode: "tuned", sources: [game(), chat()] },
      false,
    ],
    ["every app named", { output: "Out", sources: [game("cs2.exe"), chat("Discord.exe")] }, true],
    ["desktop alone", { output: "Out", sources: [desktop()] }, true],
    ["no output", { output: "", sources: [desktop()] }, false],
    ["no sources", { output: "Out", sources: [] }, false],
  ])("%s: %s", (_name, fields, expected) => {
    expect(canStartTap(settings(fields))).toBe(expected);
  });

  it.each<[Partial<TapSettings>, string]>([
    [{ output: "", sources: [desktop()] }, "Pick the output the mix plays to first."],
    [{ output: "Out", sources: [] }, "Add a source first."],
    [
      { output: "Out", sources: [game("cs2"), chat()] },
      'Pick the program of row 2 ("Voice chat") first.',
    ],
    [{ output: "Out", sources: [game(), chat()] }, 'Pick the program of row 1 ("Game") first.'],
    [{ output: "Out", mode: "tuned", sources: [game(), desktop()] }, ""],
  ])("says why Start is disabled: %j", (fields, reason) => {
    expect(tapStartBlocker(settings(fields))).toBe(reason);
  });

  it("sends every game source as the tuned mix at its own gain and position in Tuned mode", () => {
    const s = settings({
      mode: "tuned",
      sources: [chat("d"), game("a", -3), desktop(), game("b", 2)],
    });
    expect(tapSourcesToSend(s)).toEqual([
      chat("d"),
      { kind: "tuned", spec: "", gainDb: -3 },
      desktop(),
      { kind: "tuned", spec: "", gainDb: 2 },
    ]);
    expect(tapSourcesToSend({ ...s, mode: "clean" })).toEqual(s.sources);
    const noGame = settings({ mode: "tuned", sources: [chat("d"), desktop()] });
    expect(tapSourcesToSend(noGame)).toEqual(noGame.sources);
  });
});

describe("stream-tap calls", () => {
  it("sends the commands with whole numbers where the backend takes them", async () => {
    const fake = installFakeBridge();
    await tapApi.startSaved(settings({ output: "Out", mode: "tuned", cueLift: 39.6 }));
    await tapApi.control("cuelift", 40.4);
    await tapApi.setGain(1.0, -4.5);
    await tapApi.stop();
    expect(fake.calls).toEqual([
      {
        command: "razoverez_start",
        args: {
          sources: [
            { kind: "tuned", spec: "", gainDb: 0 },
            { kind: "chat", spec: "", gainDb: -6 },
            { kind: "desktop", spec: "", gainDb: -12 },
          ],
          output: "Out",
          cueLift: 40,
          peakShield: true,
        },
      },
      { command: "razoverez_control", args: { what: "cuelift", value: 40 } },
      { command: "razoverez_gain", args: { index: 1, gainDb: -4.5 } },
      { command: "razoverez_stop", args: {} },
    ]);
  });

  it("passes the backend's error text on unchanged", async () => {
    installFakeBridge().on("razoverez_gain", () => {
      throw "no such source";
    });
    await expect(tapApi.setGain(7, 0)).rejects.toBe("no such source");
  });

  it("sends nothing outside the desktop shell", async () => {
    await expect(tapApi.startSaved(settings({ output: "Out" }))).resolves.toBeUndefined();
    await expect(tapApi.status()).resolves.toEqual(idleTapStatus());
    expect((await tapApi.apps()).map((a) => a.exe)).toEqual([
      "cs2.exe",
      "Discord.exe",
      "chrome.exe",
    ]);
  });
});

describe("the stream mix hook", () => {
  let root: Root | null = null;
  let hooks: RazoveRezHook[][] = [];

  function mount(count = 1): void {
    const el = document.createElement("div");
    document.body.append(el);
    hooks = Array.from({ length: count }, () => []);
    const Probe = ({ at }: { at: number }) => {
      hooks[at]!.push(useRazoveRez());
      return null;
    };
    act(() => {
      root = createRoot(el);
      root.render(
        createElement(
          "div",
          null,
          ...Array.from({ length: count }, (_, at) => createElement(Probe, { key: at, at })),
        ),
      );
    });
  }
  const last = (at = 0): RazoveRezHook => hooks[at]![hooks[at]!.length - 1]!;

  beforeEach(() => vi.useFakeTimers());
  afterEach(() => {
    act(() => root?.unmount());
    root = null;
    vi.useRealTimers();
    document.body.innerHTML = "";
  });

  it("polls once a second, takes the pause state from the status and ignores failures", async () => {
    const fake = installFakeBridge();
    let answer: unknown = {
      running: true,
      error: "",
      stats: { paused: true, limitDb: 0, sources: [] },
    };
    fake.on("razoverez_status", () => {
      if (answer instanceof Error) throw answer.message;
      return answer;
    });
    mount();
    expect(last().status).toEqual(idleTapStatus());
    await act(() => vi.advanceTimersByTimeAsync(999));
    expect(fake.callsOf("razoverez_status")).toHaveLength(0);
    await act(() => vi.advanceTimersByTimeAsync(1));
    expect(last().status.running).toBe(true);
    expect(last().paused).toBe(true);
    answer = new Error("backend gone");
    await act(() => vi.advanceTimersByTimeAsync(1000));
    expect(last().status.running).toBe(true);
    answer = { running: false, error: "", stats: null };
    await act(() => vi.advanceTimersByTimeAsync(1000));
    expect(last().status.running).toBe(false);
    expect(last().paused).toBe(true); // stats null leaves the pause state
    answer = null; // not a status record: the last status stays
    await act(() => vi.advanceTimersByTimeAsync(1000));
    expect(last().status).toEqual({ running: false, error: "", stats: null });
    expect(fake.callsOf("razoverez_status")).toHaveLength(4);
  });

  it("follows the hot key's event in every instance and stops everything at unmount", async () => {
    const fake = installFakeBridge();
    mount(2);
    await act(async () => fake.emit("razoverez-paused", true));
    expect([last(0).paused, last(1).paused]).toEqual([true, true]);
    act(() => root?.unmount());
    root = null;
    expect(fake.listenerCount("razoverez-paused")).toBe(0);
    await vi.advanceTimersByTimeAsync(5000);
    expect(fake.callsOf("razoverez_status")).toHaveLength(0);
  });

  it("update merges into what is stored now, and every instance follows the write", async () => {
    mount(2);
    // Another view changed the output since this instance last read the settings.
    act(() => writeTapSettings(settings({ output: "Speakers", mode: "tuned" })));
    let merged: TapSettings | null = null;
    act(() => {
      merged = last(0).update({ cueLift: 30 });
    });
    expect(merged).toEqual(settings({ output: "Speakers", mode: "tuned", cueLift: 30 }));
    expect(last(1).cfg).toEqual(merged);
    expect(readTapSettings()).toEqual(merged);
  });
});
