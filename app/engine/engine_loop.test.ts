import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { installBridge } from "../bridge";
import { installFakeBridge, type FakeBridge } from "../fake_bridge";
import { createAppStore, setPageStore, stateKey, type AppStore } from "../store/app_store";
import { checkedBuiltinLibrary } from "../tuning/builtin_library";
import { createEngineLoop, overlayStateText, pageEngineDeps, type EngineLoop } from "./engine_loop";
import type { RelayStatus } from "../records/relay_records";

const runningStatus = (): RelayStatus => ({
  state: "running",
  message: "",
  active: true,
  safe: false,
  eqBands: 0,
  config: {
    capture: "",
    loopback: "",
    output: "Phones",
    hrir: "sadie-d2-kemar",
    shared: true,
    block: 32,
    targetMs: 2.5,
  },
  live: { gainDb: 0, boostDb: 0, balanceDb: 0, bypass: false, mute: false },
  meters: { outPeakLDb: -30, outPeakRDb: -31 },
  stats: { latencyMs: 19.4, receiving: true, sampleRate: 48000 },
});

const later = <T>(ms: number, value: T) =>
  new Promise<T>((resolve) => setTimeout(() => resolve(value), ms));
const failLater = (ms: number, text: string) =>
  new Promise((_r, reject) => setTimeout(() => reject(text), ms));

interface Rig {
  fake: FakeBridge;
  store: AppStore;
  loop: EngineLoop;
  log: { t: number; method: string; params: unknown }[];
  ensures: number[];
}

/** A loop over a fresh store, talking to a fake bridge whose relay answers as scripted. */
function rig(
  opts: {
    ensure?: () => unknown;
    status?: () => unknown;
    storage?: Storage;
    label?: string;
  } = {},
): Rig {
  const fake = installFakeBridge(opts.label ?? "main");
  const storage = opts.storage ?? new MemoryStorage();
  const store = createAppStore(() => storage);
  setPageStore(store);
  const log: Rig["log"] = [];
  const ensures: number[] = [];
  fake.on("relay_ensure", () => {
    ensures.push(Date.now());
    return opts.ensure ? opts.ensure() : "running";
  });
  fake.on("relay_call", (a) => {
    log.push({ t: Date.now(), method: String(a.method), params: a.params });
    if (a.method === "status") return opts.status ? opts.status() : runningStatus();
    return true;
  });
  const loop = createEngineLoop(pageEngineDeps());
  return { fake, store, loop, log, ensures };
}

class MemoryStorage implements Storage {
  private map = new Map<string, string>();
  get length() {
    return this.map.size;
  }
  clear() {
    this.map.clear();
  }
  getItem(k: string) {
    return this.map.get(k) ?? null;
  }
  key(i: number) {
    return [...this.map.keys()][i] ?? null;
  }
  removeItem(k: string) {
    this.map.delete(k);
  }
  setItem(k: string, v: string) {
    this.map.set(k, v);
  }
}

const pushes = (r: Rig) =>
  r.log.filter((c) => c.method !== "status").map((c) => [c.method, c.params]);

beforeEach(() => {
  vi.useFakeTimers();
  vi.setSystemTime(0);
});
afterEach(() => {
  vi.useRealTimers();
  installBridge(null);
  setPageStore(null);
});

describe("ensure and poll timing", () => {
  it("polls 300 ms after each reply, one at a time", async () => {
    let inFlight = 0,
      most = 0;
    const r = rig({
      status: () => {
        inFlight++;
        most = Math.max(most, inFlight);
        return later(100, runningStatus()).finally(() => inFlight--);
      },
    });
    r.loop.start();
    await vi.advanceTimersByTimeAsync(2100);
    r.loop.stop();
    expect(r.log.filter((c) => c.method === "status").map((c) => c.t)).toEqual([
      0, 400, 800, 1200, 1600, 2000,
    ]);
    expect(most).toBe(1);
    await vi.advanceTimersByTimeAsync(2000);
    expect(r.log.filter((c) => c.method === "status")).toHaveLength(6);
  });

  it("retries the ensure at the first failed poll more than 3 s after the last began", async () => {
    const r = rig({
      ensure: () => failLater(50, "ovx_relay not found (build the relay or set OVX_RELAY_EXE)"),
      status: () => {
        throw "relay not running (No such file or directory)";
      },
    });
    r.loop.start();
    await vi.advanceTimersByTimeAsync(100);
    expect(r.store.getState().relayError).toBe(
      "ovx_relay not found (build the relay or set OVX_RELAY_EXE)",
    );
    await vi.advanceTimersByTimeAsync(2000);
    expect(r.store.getState().relayError).toBe("relay not running (No such file or directory)");
    expect(r.store.getState().status).toBe(null);
    await vi.advanceTimersByTimeAsync(7500);
    r.loop.stop();
    expect(r.ensures).toEqual([0, 3300, 6350, 9400]);
    expect(
      r.ensures.every((t) => !r.log.some((c) => c.method === "status" && c.t > t && c.t < t + 50)),
    ).toBe(true);
    expect(pushes(r)).toEqual([]);
    expect(r.fake.callsOf("overlay_publish")).toEqual([]);
  });

  it("starts the relay with the stored route and safe numbers from an old stored state", async () => {
    const storage = new MemoryStorage();
    storage.setItem(
      stateKey,
      JSON.stringify({
        state: { settings: { output: "Phones", loopback: "Speakers" }, gainDb: null },
        version: 2,
      }),
    );
    const r = rig({ storage });
    r.loop.start();
    await vi.advanceTimersByTimeAsync(10);
    r.loop.stop();
    expect(r.fake.callsOf("relay_ensure")).toEqual([
      {
        args: [
          "--loopback",
          "Speakers",
          "--output",
          "Phones",
          "--shared",
          "--block",
          "32",
          "--target-ms",
          "2.5",
        ],
      },
    ]);
    expect(pushes(r)[0]).toEqual([
      "setLive",
      { gainDb: 0, boostDb: 0, balanceDb: 0, bypass: false, upmix: "off", mute: false },
    ]);
  });
});

describe("pushes", () => {
  it("pushes live settings, the EQ and the head model after each successful ensure", async () => {
    const r = rig();
    r.store
      .getState()
      .set({ gainDb: -6, boostDb: 4, balanceDb: 1.5, muted: true, game: "cs2", active: false });
    r.store.getState().setTune({ hrir: "human", upmix: "wide", style: "steps" });
    r.loop.start();
    await vi.advanceTimersByTimeAsync(10);
    r.loop.stop();
    const sent = pushes(r);
    expect(sent.map((p) => p[0])).toEqual(["setLive", "setEq", "setConfig"]);
    expect(sent[0]![1]).toEqual({
      gainDb: -6,
      boostDb: 4,
      balanceDb: 1.5,
      bypass: false,
      upmix: "wide",
      mute: true,
    });
    expect(Object.keys(sent[0]![1] as object)).toEqual([
      "gainDb",
      "boostDb",
      "balanceDb",
      "bypass",
      "upmix",
      "mute",
    ]);
    expect((sent[1]![1] as { text: string }).text).toMatch(
      /^Preamp: -[\d.]+ dB\nFilter 1: ON PK Fc 2200 Hz Gain 3.0 dB Q 1.00\n/,
    );
    expect(sent[2]![1]).toEqual({ hrir: "sadie-h3" });
  });

  it("sends each change of the listening settings, and the EQ once it rests for 60 ms", async () => {
    const r = rig();
    r.loop.start();
    await vi.advanceTimersByTimeAsync(10);
    r.log.length = 0;
    const s = () => r.store.getState();

    for (const g of [-1, -2, -3]) s().set({ gainDb: g });
    expect(pushes(r)).toEqual(
      [-1, -2, -3].map((g) => [
        "setLive",
        { gainDb: g, boostDb: 0, balanceDb: 0, bypass: false, upmix: "off", mute: false },
      ]),
    );
    r.log.length = 0;

    for (let step = 1; step <= 10; step++) {
      s().setTune({ selfGun: step * 10 });
      await vi.advanceTimersByTimeAsync(16);
    }
    expect(pushes(r)).toEqual([]);
    await vi.advanceTimersByTimeAsync(44);
    expect(pushes(r)).toEqual([
      ["setEq", { text: "Preamp: 0.0 dB\nFilter 1: ON PK Fc 1400 Hz Gain -6.0 dB Q 0.60\n" }],
    ]);
    // The tenth step came at 154 ms; the one send follows 60 ms later.
    expect(r.log.find((c) => c.method === "setEq")!.t).toBe(154 + 60);
    r.log.length = 0;

    s().setTune({ selfGun: 0 });
    await vi.advanceTimersByTimeAsync(60);
    expect(pushes(r)).toEqual([["setEq", { flat: true }]]);
    r.log.length = 0;

    s().setTune({ upmix: "wide" });
    s().set({ stereoBypass: true });
    expect(pushes(r)).toEqual([
      [
        "setLive",
        { gainDb: -3, boostDb: 0, balanceDb: 0, bypass: false, upmix: "wide", mute: false },
      ],
      [
        "setLive",
        { gainDb: -3, boostDb: 0, balanceDb: 0, bypass: true, upmix: "off", mute: false },
      ],
    ]);
    s().set({ stereoBypass: false });
    r.log.length = 0;

    s().setTune({ hrir: "custom" });
    expect(pushes(r).map((p) => p[0])).toEqual(["setLive"]);
    s().setSettings({ hrirDir: "/home/u/my-set" });
    expect(pushes(r).slice(1)).toEqual([["setConfig", { hrir: "/home/u/my-set" }]]);
    r.log.length = 0;

    s().setTune({ hrir: "off" });
    expect(pushes(r)).toEqual([
      [
        "setLive",
        { gainDb: -3, boostDb: 0, balanceDb: 0, bypass: true, upmix: "wide", mute: false },
      ],
    ]);
    r.log.length = 0;

    s().set({ active: false });
    s().set({ status: null, relayError: "x", tab: "help", hudOpacity: 50 });
    expect(pushes(r)).toEqual([["setConfig", { active: false }]]);
    r.loop.stop();
  });

  it("sends only the EQ when switching between games with the same head model and up-mix", async () => {
    const r = rig();
    r.store.getState().setTune({ style: "comp" });
    r.loop.start();
    await vi.advanceTimersByTimeAsync(10);
    r.log.length = 0;
    const tunes = r.store.getState().tunes;
    r.store.getState().set({
      game: "cs2",
      tunes: { ...tunes, cs2: { style: "comp", selfGun: 0, bassCut: 0, hrir: "kemar" } },
    });
    await vi.advanceTimersByTimeAsync(100);
    expect(pushes(r)).toEqual([]);
    r.store.getState().set({
      game: "valorant",
      tunes: {
        ...r.store.getState().tunes,
        valorant: { style: "comp", selfGun: 0, bassCut: 0, hrir: "kemar", version: "v2" },
      },
    });
    await vi.advanceTimersByTimeAsync(100);
    expect(pushes(r).map((p) => p[0])).toEqual(["setEq"]);
    r.loop.stop();
  });

  it("sends nothing while not connected, and cancels a pending EQ send when stopped", async () => {
    const r = rig({ ensure: () => new Promise(() => {}) });
    r.loop.start();
    await vi.advanceTimersByTimeAsync(10);
    r.store.getState().set({ gainDb: -10, active: false, muted: true });
    r.store.getState().setTune({ selfGun: 40, hrir: "human" });
    await vi.advanceTimersByTimeAsync(500);
    expect(pushes(r)).toEqual([]);
    r.loop.stop();

    const c = rig();
    c.loop.start();
    await vi.advanceTimersByTimeAsync(10);
    c.log.length = 0;
    c.store.getState().setTune({ bassCut: 30 });
    c.loop.stop();
    await vi.advanceTimersByTimeAsync(1000);
    expect(pushes(c)).toEqual([]);
  });

  it("holds changes while a lost relay stays down, and pushes everything once it answers", async () => {
    let up = true;
    const r = rig({
      ensure: () => {
        if (!up) throw "relay did not answer within 5 s";
        return "running";
      },
      status: () => {
        if (!up) throw "relay connection lost (relay closed the pipe)";
        return runningStatus();
      },
    });
    r.loop.start();
    await vi.advanceTimersByTimeAsync(10);
    expect(pushes(r).map((p) => p[0])).toEqual(["setLive", "setEq", "setConfig"]);
    up = false;
    await vi.advanceTimersByTimeAsync(4000);
    expect(r.ensures).toHaveLength(2); // the re-ensure after 3 s of failed polls failed too
    expect(r.loop.connected).toBe(false);
    r.log.length = 0;
    r.store.getState().set({ gainDb: -5 });
    expect(pushes(r)).toEqual([]);
    up = true;
    await vi.advanceTimersByTimeAsync(1000);
    expect(r.ensures).toHaveLength(3);
    expect(pushes(r).map((p) => p[0])).toEqual(["setLive", "setEq", "setConfig"]);
    expect(pushes(r)[0]![1]).toMatchObject({ gainDb: -5 });
    r.loop.stop();
  });

  it("pushes everything once the relay answers after a failed first ensure", async () => {
    let first = true;
    const r = rig({
      ensure: () => {
        if (first) {
          first = false;
          throw "relay did not answer within 5 s";
        }
        return "running";
      },
    });
    r.store.getState().set({ gainDb: -4 });
    r.loop.start();
    await vi.advanceTimersByTimeAsync(10);
    expect(r.ensures).toEqual([0, 0]);
    expect(pushes(r).map((p) => p[0])).toEqual(["setLive", "setEq", "setConfig"]);
    r.log.length = 0;
    r.store.getState().set({ muted: true });
    expect(pushes(r)).toEqual([
      [
        "setLive",
        { gainDb: -4, boostDb: 0, balanceDb: 0, bypass: false, upmix: "off", mute: true },
      ],
    ]);
    await vi.advanceTimersByTimeAsync(5000);
    expect(r.ensures).toHaveLength(2);
    r.loop.stop();
  });
});

describe("overlay", () => {
  it("publishes the live state after each successful poll only", async () => {
    let fail = false;
    const r = rig({
      status: () => {
        if (fail) throw "relay closed the pipe";
        return runningStatus();
      },
    });
    r.loop.start();
    await vi.advanceTimersByTimeAsync(10);
    expect(r.fake.callsOf("overlay_publish")).toEqual([
      {
        state:
          '{"live":true,"game":"General","style":"Natural","headphone":"","upmix":"off","hrir":"KEMAR head","boostDb":0,"latencyMs":19.4,"peakL":-30,"peakR":-31}',
      },
    ]);
    fail = true;
    await vi.advanceTimersByTimeAsync(900);
    expect(r.fake.callsOf("overlay_publish")).toHaveLength(1);
    fail = false;
    await vi.advanceTimersByTimeAsync(300);
    expect(r.fake.callsOf("overlay_publish")).toHaveLength(2);
    r.loop.stop();
  });

  it("publishes nothing outside the desktop shell", async () => {
    installBridge(null);
    const store = createAppStore(() => new MemoryStorage());
    setPageStore(store);
    const loop = createEngineLoop(pageEngineDeps());
    loop.start();
    await vi.advanceTimersByTimeAsync(700);
    loop.stop();
    expect(store.getState().status?.state).toBe("running");
    expect(store.getState().status?.meters.outPeakLDb).toBeLessThanOrEqual(-24);
  });

  it.each<
    [
      string,
      Record<string, unknown>,
      Record<string, unknown>,
      Partial<RelayStatus> | null,
      Record<string, unknown>,
    ]
  >([
    [
      "a starting run",
      {},
      {},
      { state: "running", stats: {}, meters: undefined as never },
      { live: false, latencyMs: 0, peakL: -120, peakR: -120 },
    ],
    ["no status", {}, {}, null, { live: false, latencyMs: 0, peakL: -120 }],
    [
      "not receiving",
      {},
      {},
      { stats: { receiving: false, latencyMs: 7 } },
      { live: false, latencyMs: 7 },
    ],
    [
      "an active headphone",
      {
        headphones: [{ id: "H|s", name: "HD 600", source: "s", eqText: "", kind: "over-ear" }],
        activeHeadphone: "H|s",
      },
      {},
      {},
      { headphone: "HD 600" },
    ],
    ["target mode", { eqMode: "target" }, {}, {}, { headphone: "Target only" }],
    ["no EQ", { eqMode: "none" }, {}, {}, { headphone: "No EQ" }],
    [
      "a library game and style",
      { game: "cs2", boostDb: 8 },
      { style: "comp", upmix: "front", hrir: "human" },
      {},
      {
        game: "Counter-Strike 2",
        style: "Competitive",
        upmix: "front",
        hrir: "Human head",
        boostDb: 8,
      },
    ],
    [
      "unknown names",
      { game: "zz" },
      { style: "qq", hrir: "odd" },
      {},
      { game: "zz", style: "qq", hrir: "Binaural" },
    ],
    ["plain stereo", {}, { hrir: "off" }, {}, { hrir: "Stereo" }],
  ])("builds the state for %s", (_name, fields, tune, status, expected) => {
    const store = createAppStore(() => null);
    store.getState().set(fields);
    if (Object.keys(tune).length) store.getState().setTune(tune);
    store
      .getState()
      .set({ status: status === null ? null : ({ ...runningStatus(), ...status } as RelayStatus) });
    const parsed = JSON.parse(overlayStateText(store.getState(), checkedBuiltinLibrary()));
    expect(Object.keys(parsed)).toEqual([
      "live",
      "game",
      "style",
      "headphone",
      "upmix",
      "hrir",
      "boostDb",
      "latencyMs",
      "peakL",
      "peakR",
    ]);
    expect(parsed).toMatchObject(expected);
  });
});
