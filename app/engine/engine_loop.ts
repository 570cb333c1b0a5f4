// Supervision of the relay from the main window: ensure, status poll, pushes of the listening
// settings, and the live state for the Live Tune page.
import { errorText, inDesktopShell, invoke } from "../bridge";
import { appStore, currentTune, defaultSettings, type AppStore } from "../store/app_store";
import type { AppState } from "../store/app_types";
import { composeEq } from "../tuning/compose_eq";
import { printPeq } from "../tuning/eq_curves";
import { library } from "../tuning/builtin_library";
import { hrirLabels, relayHrirId } from "../tuning/tables";
import type { TuneLibrary } from "../tuning/tune_library";
import { relayApi, relayArgs, relayEnsure } from "./relay_access";
import type { ConfigChange, LiveSettings, RelayStatus } from "../records/relay_records";

export const pollIntervalMs = 300;
export const reEnsureAfterMs = 3000;
export const eqPushDelayMs = 60;

export interface EngineLoopDeps {
  store: AppStore;
  ensure(args: string[]): Promise<unknown>;
  status(): Promise<RelayStatus | null>;
  setLive(live: LiveSettings): Promise<unknown>;
  setConfig(config: ConfigChange): Promise<unknown>;
  setEq(text: string): Promise<unknown>;
  /** Sends the live-state text; null outside the desktop shell (nothing is published). */
  publish: ((state: string) => Promise<unknown>) | null;
  library(): TuneLibrary;
  now(): number;
}

function finite(v: unknown, fallback: number): number {
  return typeof v === "number" && Number.isFinite(v) ? v : fallback;
}
function text(v: unknown, fallback: string): string {
  return typeof v === "string" ? v : fallback;
}

/** The values of the state that the loop sends to the relay, with defaults for malformed ones. */
interface Pushed {
  eqText: string;
  gainDb: number;
  boostDb: number;
  balanceDb: number;
  stereoBypass: boolean;
  muted: boolean;
  hrir: string;
  upmix: string;
  hrirDir: string;
  active: boolean;
}

function activeEqText(state: AppState): string | undefined {
  const list = Array.isArray(state.headphones) ? state.headphones : [];
  const entry = list.find(
    (h) => h !== null && typeof h === "object" && h.id === state.activeHeadphone,
  );
  return entry && typeof entry.eqText === "string" ? entry.eqText : undefined;
}

/** The ParametricEQ text of the composed total; empty when the total is flat. */
export function eqTextOf(state: AppState, lib: TuneLibrary): string {
  const { total } = composeEq(
    activeEqText(state),
    text(state.eqMode, "eq"),
    currentTune(state),
    text(state.game, ""),
    lib,
  );
  return total.bands.length === 0 ? "" : printPeq(total);
}

function pushedOf(state: AppState, lib: TuneLibrary): Pushed {
  const tune = currentTune(state);
  const settings =
    state.settings !== null && typeof state.settings === "object"
      ? state.settings
      : defaultSettings;
  return {
    eqText: eqTextOf(state, lib),
    gainDb: finite(state.gainDb, 0),
    boostDb: finite(state.boostDb, 0),
    balanceDb: finite(state.balanceDb, 0),
    stereoBypass: state.stereoBypass === true,
    muted: state.muted === true,
    hrir: text(tune.hrir, "kemar"),
    upmix: text(tune.upmix, "off"),
    hrirDir: text(settings.hrirDir, ""),
    active: typeof state.active === "boolean" ? state.active : true,
  };
}

function liveOf(p: Pushed): LiveSettings {
  return {
    gainDb: p.gainDb,
    boostDb: p.boostDb,
    balanceDb: p.balanceDb,
    bypass: p.hrir === "off" || p.stereoBypass,
    upmix: p.stereoBypass ? "off" : p.upmix,
    mute: p.muted,
  };
}

function hrirConfig(p: Pushed): ConfigChange | null {
  if (p.hrir === "off" || (p.hrir === "custom" && p.hrirDir === "")) return null;
  return { hrir: relayHrirId(p.hrir, p.hrirDir) };
}

/** The live-state JSON text for the Live Tune page. */
export function overlayStateText(state: AppState, lib: TuneLibrary): string {
  const tune = currentTune(state);
  const status = state.status;
  const stats = status && status.stats && typeof status.stats === "object" ? status.stats : {};
  const meters =
    status && status.meters && typeof status.meters === "object" ? status.meters : null;
  const list = Array.isArray(state.headphones) ? state.headphones : [];
  const styleId = text(tune.style, "");
  const hrir = text(tune.hrir, "");
  let headphone: string;
  if (state.eqMode === "eq")
    headphone = text(list.find((h) => h && h.id === state.activeHeadphone)?.name, "");
  else if (state.eqMode === "target") headphone = "Target only";
  else headphone = "No EQ";
  const overlay = {
    live: status !== null && status.state === "running" && stats.receiving === true,
    game: lib.games.find((g) => g.id === state.game)?.name ?? state.game,
    style: lib.styles.find((s) => s.id === styleId)?.name ?? styleId,
    headphone,
    upmix: text(tune.upmix, "off"),
    hrir:
      hrir === "off"
        ? "Stereo"
        : Object.prototype.hasOwnProperty.call(hrirLabels, hrir)
          ? hrirLabels[hrir]
          : "Binaural",
    boostDb: finite(state.boostDb, 0),
    latencyMs: finite(stats.latencyMs, 0),
    peakL: finite(meters?.outPeakLDb, -120),
    peakR: finite(meters?.outPeakRDb, -120),
  };
  return JSON.stringify(overlay);
}

export interface EngineLoop {
  start(): void;
  stop(): void;
  readonly connected: boolean;
}

export function createEngineLoop(deps: EngineLoopDeps): EngineLoop {
  const { store } = deps;
  let running = false;
  let connected = false;
  let ensuresInFlight = 0;
  let lastEnsureStart = Number.NEGATIVE_INFINITY;
  let pollTimer: ReturnType<typeof setTimeout> | null = null;
  let eqTimer: ReturnType<typeof setTimeout> | null = null;
  let unsubscribe: (() => void) | null = null;
  let last: Pushed = pushedOf(store.getState(), deps.library());

  const ignore = (p: Promise<unknown>) => {
    p.catch(() => {});
  };
  const send = (call: () => Promise<unknown>) => {
    try {
      ignore(call());
    } catch {
      /* a failed push is dropped */
    }
  };

  function pushAll(): void {
    const p = pushedOf(store.getState(), deps.library());
    send(() => deps.setLive({ ...liveOf(p) }));
    send(() => deps.setEq(p.eqText));
    const cfg = hrirConfig(p);
    if (cfg) send(() => deps.setConfig(cfg));
  }

  async function ensure(): Promise<void> {
    lastEnsureStart = deps.now();
    ensuresInFlight++;
    const s = store.getState();
    try {
      await deps.ensure(relayArgs(s.settings, s.active));
      if (!running) return;
      connected = true;
      pushAll();
    } catch (reason) {
      if (running) store.getState().set({ relayError: errorText(reason) });
    } finally {
      ensuresInFlight--;
    }
  }

  function publishOverlay(): void {
    if (!deps.publish) return;
    const publish = deps.publish;
    const state = overlayStateText(store.getState(), deps.library());
    send(() => publish(state));
  }

  async function poll(): Promise<void> {
    pollTimer = null;
    try {
      const status = await deps.status();
      store.getState().set({ status, relayError: "" });
      publishOverlay();
      // A relay that answers although no ensure succeeded (the first one failed or timed out)
      // is ensured again, which answers at once and pushes every setting.
      if (running && !connected && ensuresInFlight === 0) void ensure();
    } catch (reason) {
      store.getState().set({ status: null, relayError: errorText(reason) });
      if (running && deps.now() - lastEnsureStart > reEnsureAfterMs) {
        connected = false;
        await ensure();
      }
    }
    if (running)
      pollTimer = setTimeout(() => {
        void poll();
      }, pollIntervalMs);
  }

  function onChange(state: AppState): void {
    const next = pushedOf(state, deps.library());
    const prev = last;
    last = next;
    if (next.eqText !== prev.eqText) {
      if (eqTimer) {
        clearTimeout(eqTimer);
        eqTimer = null;
      }
      if (connected) {
        eqTimer = setTimeout(() => {
          eqTimer = null;
          send(() => deps.setEq(next.eqText));
        }, eqPushDelayMs);
      }
    }
    if (!connected) return;
    if (
      next.gainDb !== prev.gainDb ||
      next.boostDb !== prev.boostDb ||
      next.balanceDb !== prev.balanceDb ||
      next.hrir !== prev.hrir ||
      next.upmix !== prev.upmix ||
      next.stereoBypass !== prev.stereoBypass ||
      next.muted !== prev.muted
    ) {
      send(() => deps.setLive({ ...liveOf(next) }));
    }
    if (next.hrir !== prev.hrir || next.hrirDir !== prev.hrirDir) {
      const cfg = hrirConfig(next);
      if (cfg) send(() => deps.setConfig(cfg));
    }
    if (next.active !== prev.active) send(() => deps.setConfig({ active: next.active }));
  }

  return {
    start() {
      if (running) return;
      running = true;
      last = pushedOf(store.getState(), deps.library());
      unsubscribe = store.subscribe((state) => onChange(state));
      void ensure();
      void poll();
    },
    stop() {
      running = false;
      if (pollTimer) {
        clearTimeout(pollTimer);
        pollTimer = null;
      }
      if (eqTimer) {
        clearTimeout(eqTimer);
        eqTimer = null;
      }
      if (unsubscribe) {
        unsubscribe();
        unsubscribe = null;
      }
      connected = false;
    },
    get connected() {
      return connected;
    },
  };
}

/** The loop's connections in the running page. */
export function pageEngineDeps(): EngineLoopDeps {
  return {
    store: appStore(),
    ensure: relayEnsure,
    status: relayApi.status,
    setLive: relayApi.setLive,
    setConfig: relayApi.setConfig,
    setEq: relayApi.setEq,
    publish: inDesktopShell() ? (state) => invoke("overlay_publish", { state }) : null,
    library,
    now: () => Date.now(),
  };
}
