// Carries out the commands of the command-line remote in the main window: each word changes the
// store (the engine loop then pushes the change to the relay, exactly as a click would), and a
// few call the relay or the backend directly. Nothing is reported back: an argument that fits
// nothing changes nothing.
import { invoke } from "../bridge";
import { relayApi } from "../engine/relay_access";
import { tapApi } from "../razoverez/tap_api";
import { appStore, currentTune } from "../store/app_store";
import type { AppSettings, AppState, EqMode } from "../store/app_types";
import { library } from "../tuning/builtin_library";
import { presetFields } from "../tuning/preset_levels";
import { hrirIds } from "../tuning/tables";

/** Lower-cased, with everything but a-z and 0-9 removed. */
export function normWord(text: string): string {
  return text.toLowerCase().replace(/[^a-z0-9]/g, "");
}

interface Named {
  id: string;
  name: string;
}

/**
 * "next"/"prev" step from the current item (wrapping); otherwise an exact id, else an exact
 * name, else a name prefix, each pass over the whole list.
 */
export function pickByWord<T extends Named>(
  list: readonly T[],
  currentId: string | null | undefined,
  arg: string,
): T | undefined {
  const w = normWord(arg);
  if (w === "next" || w === "prev") {
    const n = list.length;
    if (n === 0) return undefined;
    const at = Math.max(
      0,
      list.findIndex((r) => r.id === currentId),
    );
    return list[w === "next" ? (at + 1) % n : (at + n - 1) % n];
  }
  return (
    list.find((r) => normWord(r.id) === w) ??
    list.find((r) => normWord(r.name) === w) ??
    list.find((r) => normWord(r.name).startsWith(w))
  );
}

const decimal = /^[+-]?(\d+\.?\d*|\.\d+)([eE][+-]?\d+)?$/;

/**
 * A decimal number with optional sign, fraction and exponent, white space around it ignored;
 * blank text reads as 0 unless `blankIsNumber` is false. Hex, "Infinity" and numbers too large
 * to be finite are no numbers.
 */
export function remoteNumber(arg: string, blankIsNumber = true): number | null {
  const t = arg.trim();
  if (t === "") return blankIsNumber ? 0 : null;
  if (!decimal.test(t)) return null;
  const n = Number(t);
  return Number.isFinite(n) ? n : null;
}

/** Switch words: empty toggles, exactly "on" or "1" is on, anything else off. */
function switchValue(arg: string, current: boolean): boolean {
  if (arg === "") return !current;
  return arg === "on" || arg === "1";
}

const boostWords: Readonly<Record<string, number>> = {
  off: 0,
  lo: 4,
  low: 4,
  med: 8,
  medium: 8,
  hi: 12,
  high: 12,
};

const eqWords: Readonly<Record<string, EqMode>> = {
  flat: "none",
  none: "none",
  target: "target",
  eq: "eq",
  headphone: "eq",
};

const clamp = (v: number, lo: number, hi: number) => Math.min(hi, Math.max(lo, v));
const roundHalfUp = (v: number) => Math.floor(v + 0.5);
const own = (o: object, key: string) => Object.prototype.hasOwnProperty.call(o, key);

function ignore(): void {}

/** Route words: chooses a render device by name once the relay has listed them. */
function routeWord(word: "source" | "output", arg: string): void {
  relayApi
    .devices()
    .then((list) => {
      const render = Array.isArray(list?.render) ? list.render : [];
      const w = normWord(arg);
      let name: string;
      if (w === "default") name = "";
      else {
        const hit =
          render.find((d) => normWord(String(d.name)) === w) ??
          render.find((d) => normWord(String(d.name)).includes(w));
        if (!hit) return;
        name = String(hit.name);
      }
      const store = appStore().getState();
      const fields: Partial<AppSettings> =
        word === "source" ? { loopback: name, capture: "" } : { output: name };
      store.setSettings(fields);
      // Read again: commands that arrived meanwhile are kept.
      const now = appStore().getState();
      const { capture, loopback, output } = now.settings;
      relayApi.setConfig({ capture, loopback, output, active: now.active }).catch(ignore);
    })
    .catch(ignore);
}

function switchSetting(s: AppState, key: "raw" | "shared", arg: string): void {
  const value = switchValue(arg, s.settings[key] === true);
  s.setSettings({ [key]: value });
  relayApi.setConfig({ [key]: value }).catch(ignore);
}

type WordHandler = (s: AppState, arg: string) => void;

const words: Readonly<Record<string, WordHandler>> = {
  toggle: (s) => s.set({ active: !s.active }),
  on: (s) => s.set({ active: true }),
  off: (s) => s.set({ active: false }),
  preset: (s, arg) => {
    // Steps from the last loaded preset, so that a "next" button walks through all of them.
    const list = [...library().presets, ...(Array.isArray(s.presets) ? s.presets : [])];
    const preset = pickByWord(list, s.lastPresetId, arg);
    if (preset) s.set(presetFields(s, preset));
  },
  style: (s, arg) => {
    const style = pickByWord(library().styles, currentTune(s).style, arg);
    if (style) s.setTune({ style: style.id });
  },
  game: (s, arg) => {
    const game = pickByWord(library().games, s.game, arg);
    if (game) s.set({ game: game.id });
  },
  version: (s, arg) => {
    const game = library().games.find((g) => g.id === s.game);
    const versions = game?.versions ?? [];
    if (versions.length === 0) return;
    const version = pickByWord(versions, currentTune(s).version ?? versions[0]?.id, arg);
    if (version) s.setTune({ version: version.id });
  },
  volume: (s, arg) => {
    const n = remoteNumber(arg, false);
    if (n === null) return;
    const relative = arg.startsWith("+") || arg.startsWith("-");
    const base = Number.isFinite(s.gainDb) ? s.gainDb : 0;
    s.set({ gainDb: clamp(relative ? base + n : n, -40, 6) });
  },
  mute: (s, arg) => s.set({ muted: switchValue(arg, s.muted === true) }),
  boost: (s, arg) => {
    const w = normWord(arg);
    if (own(boostWords, w)) s.set({ boostDb: boostWords[w] });
  },
  bypass: (s, arg) => s.set({ stereoBypass: switchValue(arg, s.stereoBypass === true) }),
  overlay: () => {
    invoke<boolean>("toggle_hud", {})
      .then((on) =>
        appStore()
          .getState()
          .set({ hudOn: on === true }),
      )
      .catch(ignore);
  },
  "stream-pause": () => {
    invoke<boolean>("razoverez_paused", {})
      .then((paused) => tapApi.control("pause", paused === false ? 1 : 0))
      .catch(ignore);
  },
  card: () => {
    invoke("open_card", {}).catch(ignore);
  },
  gun: (s, arg) => {
    const n = remoteNumber(arg);
    if (n !== null) s.setTune({ selfGun: clamp(roundHalfUp(n), 0, 100) });
  },
  basscut: (s, arg) => {
    const n = remoteNumber(arg);
    if (n !== null) s.setTune({ bassCut: clamp(roundHalfUp(n), 0, 100) });
  },
  hrir: (s, arg) => {
    const w = normWord(arg);
    if (hrirIds.includes(w)) s.setTune({ hrir: w });
  },
  balance: (s, arg) => {
    const n = remoteNumber(arg);
    if (n !== null) s.set({ balanceDb: clamp(n, -12, 12) });
  },
  eq: (s, arg) => {
    const w = normWord(arg);
    if (own(eqWords, w)) s.set({ eqMode: eqWords[w] });
  },
  headphone: (s, arg) => {
    const w = normWord(arg);
    const list = Array.isArray(s.headphones) ? s.headphones : [];
    const hit = list.find((h) => normWord(String(h.name)).includes(w) || h.id === arg);
    if (hit) s.set({ activeHeadphone: hit.id });
  },
  raw: (s, arg) => switchSetting(s, "raw", arg),
  shared: (s, arg) => switchSetting(s, "shared", arg),
  source: (_s, arg) => routeWord("source", arg),
  output: (_s, arg) => routeWord("output", arg),
};

/** The command words the interpreter knows, in the remote's order. */
export const remoteWords: readonly string[] = Object.keys(words);

/** Carries out one remote command on the page's store. */
export function runRemoteCommand(cmd: string, arg: string): void {
  if (typeof cmd !== "string" || !own(words, cmd)) return;
  words[cmd]?.(appStore().getState(), typeof arg === "string" ? arg : "");
}
