// The page's one state store, persisted in local storage and shared between the two windows
// through the storage event.
import { createStore, type StoreApi } from "zustand/vanilla";
import { useStore } from "zustand";
import { persist, type PersistStorage, type StorageValue } from "zustand/middleware";
import { idleTapStatus } from "../records/tap_records";
import { readTapSettings, writeTapSettings } from "../razoverez/tap_settings";
import {
  eqModes,
  gameModes,
  headphoneViews,
  hudLayoutNames,
  type AppFields,
  type AppSettings,
  type AppState,
  type Headphone,
  type Tune,
} from "./app_types";

export const stateKey = "korvane-state";
export const stateVersion = 2;

export const defaultSettings: AppSettings = {
  loopback: "",
  capture: "",
  output: "",
  shared: true,
  raw: false,
  block: 32,
  targetMs: 2.5,
  hrirDir: "",
  startWithWindows: false,
};

export const defaultTune: Tune = { style: "natural", selfGun: 0, bassCut: 0, hrir: "kemar" };

export function defaultFields(): AppFields {
  return {
    tab: "tune",
    locked: false,
    active: true,
    headphones: [],
    activeHeadphone: null,
    eqMode: "eq",
    hpView: "cards",
    game: "general",
    tunes: {},
    presets: [],
    gainDb: 0,
    lastPresetId: null,
    muted: false,
    boostDb: 0,
    balanceDb: 0,
    bypass: false,
    stereoBypass: false,
    hudOn: false,
    consoleMode: false,
    showFr: true,
    hudLayout: "card",
    hudOpacity: 90,
    gameMode: "tunes",
    settings: { ...defaultSettings },
    status: null,
    relayError: "",
    tap: readTapSettings(),
    tapStatus: idleTapStatus(),
    tapPaused: false,
  };
}

/** The fields that are part of the stored copy, in the order they are written. */
export const storedFields = [
  "tab",
  "locked",
  "active",
  "headphones",
  "activeHeadphone",
  "eqMode",
  "hpView",
  "game",
  "tunes",
  "presets",
  "gainDb",
  "lastPresetId",
  "boostDb",
  "balanceDb",
  "bypass",
  "stereoBypass",
  "consoleMode",
  "showFr",
  "hudLayout",
  "hudOpacity",
  "gameMode",
  "settings",
] as const satisfies readonly (keyof AppFields)[];

type StoredFields = Pick<AppFields, (typeof storedFields)[number]>;

function storedPart(state: AppFields): StoredFields {
  const out: Record<string, unknown> = {};
  for (const key of storedFields) out[key] = state[key];
  return out as StoredFields;
}

/** The current game's tune, or the default tune when the game has none. */
export function currentTune(state: Pick<AppFields, "tunes" | "game">): Tune {
  const tunes = state.tunes;
  if (
    tunes !== null &&
    typeof tunes === "object" &&
    Object.prototype.hasOwnProperty.call(tunes, state.game)
  ) {
    const t = tunes[state.game];
    if (t !== null && typeof t === "object") return t;
  }
  return defaultTune;
}

function isObject(v: unknown): v is Record<string, unknown> {
  return v !== null && typeof v === "object";
}

/** Brings a stored state of an older version up to the current one. */
export function migrateStored(stored: unknown, version: number): unknown {
  if (!isObject(stored)) return stored;
  const state: Record<string, unknown> = { ...stored };
  if (version < 1 && isObject(state.tunes)) {
    const tunes: Record<string, unknown> = {};
    for (const [game, tune] of Object.entries(state.tunes)) {
      tunes[game] = isObject(tune) && tune.hrir === "synthetic" ? { ...tune, hrir: "kemar" } : tune;
    }
    state.tunes = tunes;
  }
  if (version < 2 && isObject(state.settings)) state.settings = { ...state.settings, shared: true };
  return state;
}

/** The stored fields that hold one of a few words, with the words they may hold. */
const wordFields: Partial<Record<keyof AppFields, readonly string[]>> = {
  eqMode: eqModes,
  hpView: headphoneViews,
  hudLayout: hudLayoutNames,
  gameMode: gameModes,
};

/**
 * Top-level merge of a stored state over the current one; only stored fields are taken, and a
 * word field only with one of its words (else it keeps the current value).
 */
function mergeStored(stored: unknown, current: AppState): AppState {
  if (!isObject(stored)) return current;
  const next: Record<string, unknown> = { ...current };
  for (const key of storedFields) {
    if (!Object.prototype.hasOwnProperty.call(stored, key)) continue;
    const words = wordFields[key];
    if (words && !words.includes(stored[key] as string)) continue;
    next[key] = stored[key];
  }
  return next as unknown as AppState;
}

/**
 * Local storage for the persisted copy. A write is made only when the stored text changes,
 * so that changes of unstored fields (the status poll) never overwrite what the other window
 * wrote in the meantime.
 */
class StateStorage implements PersistStorage<StoredFields> {
  lastText: string | null = null;
  constructor(private readonly backing: () => Storage | null) {}

  getItem(name: string): StorageValue<StoredFields> | null {
    const store = this.backing();
    if (!store) return null;
    const text = store.getItem(name);
    if (text === null) return null;
    return JSON.parse(text) as StorageValue<StoredFields>;
  }

  setItem(name: string, value: StorageValue<StoredFields>): void {
    const text = JSON.stringify(value);
    if (text === this.lastText) return;
    try {
      const store = this.backing();
      if (!store) return;
      store.setItem(name, text);
      this.lastText = text;
    } catch {
      // Storage unreachable or full: the store goes on in memory.
    }
  }

  removeItem(name: string): void {
    try {
      this.backing()?.removeItem(name);
    } catch {
      // ignored: nothing stored then
    }
    this.lastText = null;
  }

  /** Notes the text that the current state would write, as if it had been written. */
  noteCurrent(state: AppFields): void {
    this.lastText = JSON.stringify({ state: storedPart(state), version: stateVersion });
  }
}

export type AppStore = StoreApi<AppState> & {
  persist: { rehydrate(): Promise<void> };
};

function browserStorage(): Storage | null {
  try {
    return typeof localStorage === "undefined" ? null : localStorage;
  } catch {
    return null;
  }
}

/** Creates a store over the given storage and loads its stored copy. */
export function createAppStore(backing: () => Storage | null = browserStorage): AppStore {
  const storage = new StateStorage(backing);
  let created: AppStore | null = null;
  const store = createStore<AppState>()(
    persist(
      (set, get) => ({
        ...defaultFields(),
        set: (fields) => set(fields),
        setTune: (fields) => {
          const s = get();
          const tunes = isObject(s.tunes) ? s.tunes : {};
          set({ tunes: { ...tunes, [s.game]: { ...currentTune(s), ...fields } } });
        },
        setSettings: (fields) => set({ settings: { ...get().settings, ...fields } }),
        addHeadphone: (headphone) => {
          const source = headphone.source === undefined ? "custom" : headphone.source;
          const id = `${headphone.name}|${source}`;
          const list = Array.isArray(get().headphones) ? get().headphones : [];
          set({
            headphones: [...list.filter((h) => h.id !== id), { ...headphone, id } as Headphone],
            activeHeadphone: id,
          });
        },
        removeHeadphone: (id) => {
          const s = get();
          const list = Array.isArray(s.headphones) ? s.headphones : [];
          set({
            headphones: list.filter((h) => h.id !== id),
            activeHeadphone: s.activeHeadphone === id ? null : s.activeHeadphone,
          });
        },
        updateTap: (fields) => {
          const merged = { ...readTapSettings(), ...fields };
          writeTapSettings(merged);
          set({ tap: merged });
          return merged;
        },
      }),
      {
        name: stateKey,
        version: stateVersion,
        storage,
        partialize: (state) => storedPart(state),
        migrate: (stored, version) => migrateStored(stored, version) as StoredFields,
        merge: (stored, current) => mergeStored(stored, current),
        // After every load the current stored part counts as written: an unreadable copy is
        // replaced only by the next change of a stored field.
        onRehydrateStorage: () => (state) => {
          const now = state ?? created?.getState();
          if (now) storage.noteCurrent(now);
        },
      },
    ),
  ) as unknown as AppStore;
  created = store;
  if (storage.lastText === null) storage.noteCurrent(store.getState());
  return store;
}

/** Loads the stored copy again whenever the other window wrote it. Returns the remover. */
export function followStorageEvents(store: AppStore, target: Window = window): () => void {
  const onStorage = (event: StorageEvent) => {
    if (event.key === stateKey) void store.persist.rehydrate();
  };
  target.addEventListener("storage", onStorage);
  return () => target.removeEventListener("storage", onStorage);
}

let pageStore: AppStore | null = null;

/** The page's store, created at the first use (the page entry creates it in its start order). */
export function appStore(): AppStore {
  if (!pageStore) pageStore = createAppStore();
  return pageStore;
}

/** Makes the page use this store (tests). */
export function setPageStore(store: AppStore | null): void {
  pageStore = store;
}

/** Subscribes a view to a value computed from the page's store. */
export function useAppStore<T>(selector: (state: AppState) => T): T {
  return useStore(appStore(), selector);
}
