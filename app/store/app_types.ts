// Records of the page's state store.
import type { RelayStatus } from "../engine/relay_types";

/** One game's tune. */
export interface Tune {
  style: string;
  selfGun: number;
  bassCut: number;
  hrir: string;
  upmix?: string;
  version?: string;
}

export interface Headphone {
  id: string;
  name: string;
  source: string;
  path?: string;
  eqText: string;
  kind: string;
}

export interface Preset {
  id: string;
  name: string;
  curated: boolean;
  tune: Tune;
  gainDb: number;
  boostDb: number;
}

export interface AppSettings {
  loopback: string;
  capture: string;
  output: string;
  shared: boolean;
  raw: boolean;
  block: number;
  targetMs: number;
  hrirDir: string;
  startWithWindows: boolean;
}

/** The stored and unstored fields of the store (without its actions). */
export interface AppFields {
  tab: string;
  locked: boolean;
  active: boolean;
  headphones: Headphone[];
  activeHeadphone: string | null;
  eqMode: string;
  hpView: string;
  game: string;
  tunes: Record<string, Tune>;
  presets: Preset[];
  gainDb: number;
  lastPresetId: string | null;
  muted: boolean;
  boostDb: number;
  balanceDb: number;
  bypass: boolean;
  stereoBypass: boolean;
  hudOn: boolean;
  consoleMode: boolean;
  showFr: boolean;
  hudLayout: string;
  hudOpacity: number;
  gameMode: string;
  settings: AppSettings;
  status: RelayStatus | null;
  relayError: string;
}

export interface AppActions {
  set(fields: Partial<AppFields>): void;
  setTune(fields: Partial<Tune>): void;
  setSettings(fields: Partial<AppSettings>): void;
  addHeadphone(headphone: Omit<Headphone, "id" | "source"> & { source?: string }): void;
  removeHeadphone(id: string): void;
}

export type AppState = AppFields & AppActions;
