// Records of the page's state store.
import type { RelayStatus } from "../records/relay_records";
import type { RazoveRezStatus } from "../records/tap_records";
import type { TapSettings } from "../razoverez/tap_settings";

/** The main window's pages. */
export type Tab = "tune" | "autoeq" | "setup" | "settings" | "stream" | "help";
export const tabs: readonly Tab[] = ["tune", "autoeq", "setup", "settings", "stream", "help"];
/** The headphone EQ in force: the active headphone's, the target alone, or none (flat). */
export type EqMode = "eq" | "target" | "none";
export const eqModes: readonly EqMode[] = ["eq", "target", "none"];
export type HeadphoneView = "cards" | "grid" | "list";
export const headphoneViews: readonly HeadphoneView[] = ["cards", "grid", "list"];
export type HudLayout = "card" | "bar" | "corner";
export const hudLayoutNames: readonly HudLayout[] = ["card", "bar", "corner"];
/** Per-game tunes, or one universal tune. */
export type GameMode = "tunes" | "universal";
export const gameModes: readonly GameMode[] = ["tunes", "universal"];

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
  /** A stored tab that names no page is kept: the main window then shows no page. */
  tab: Tab | string;
  locked: boolean;
  active: boolean;
  headphones: Headphone[];
  activeHeadphone: string | null;
  eqMode: EqMode;
  hpView: HeadphoneView;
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
  hudLayout: HudLayout;
  hudOpacity: number;
  gameMode: GameMode;
  settings: AppSettings;
  status: RelayStatus | null;
  relayError: string;
  /** The stream mix: its settings (stored under their own key), its status and pause state. */
  tap: TapSettings;
  tapStatus: RazoveRezStatus;
  tapPaused: boolean;
}

export interface AppActions {
  set(fields: Partial<AppFields>): void;
  setTune(fields: Partial<Tune>): void;
  setSettings(fields: Partial<AppSettings>): void;
  addHeadphone(headphone: Omit<Headphone, "id" | "source"> & { source?: string }): void;
  removeHeadphone(id: string): void;
  /** Merges into the stream mix settings stored now, stores the result and returns it. */
  updateTap(fields: Partial<TapSettings>): TapSettings;
}

export type AppState = AppFields & AppActions;
