// The page's calls of the backend's stream-tap commands.
import { inDesktopShell, invoke } from "../bridge";
import { tapSourcesToSend, type TapSettings } from "./tap_settings";

export interface TapSourceStatus {
  ok: boolean;
  peakDb: number;
  driftPpm: number;
  underruns: number;
  gaps?: number;
  firstAudioMs?: number;
}

/** One status line of the stream-tap program, sources in the page's order. */
export interface TapStatus {
  t?: number;
  sources: TapSourceStatus[];
  outRmsDb?: number;
  bandsL?: number[];
  limitDb: number;
  paused: boolean;
  cueLift?: number;
  peakShield?: boolean;
}

export interface RazoveRezStatus {
  running: boolean;
  error: string;
  stats: TapStatus | null;
}

export interface TapApp {
  pid: number;
  exe: string;
  state: "playing" | "idle" | "expired";
}

export type TapControlWhat = "cuelift" | "peakshield" | "pause";

export function idleTapStatus(): RazoveRezStatus {
  return { running: false, error: "", stats: null };
}

/** The application list shown outside the desktop shell. */
export const sampleTapApps: readonly TapApp[] = [
  { pid: 1234, exe: "cs2.exe", state: "playing" },
  { pid: 2345, exe: "Discord.exe", state: "playing" },
  { pid: 3456, exe: "chrome.exe", state: "idle" },
];

/** The backend takes whole numbers here; a fraction from a slider or a stored value is rounded. */
function whole(n: number): number {
  return Number.isFinite(n) ? Math.round(n) : 0;
}

async function call(command: string, args: Record<string, unknown> = {}): Promise<void> {
  if (!inDesktopShell()) return;
  await invoke(command, args);
}

export const tapApi = {
  apps: async (): Promise<TapApp[]> => {
    if (!inDesktopShell()) return sampleTapApps.map((a) => ({ ...a }));
    return invoke<TapApp[]>("razoverez_apps", {});
  },
  startSaved: (settings: TapSettings): Promise<void> =>
    call("razoverez_start", {
      sources: tapSourcesToSend(settings),
      output: settings.output,
      cueLift: whole(settings.cueLift),
      peakShield: settings.peakShield,
    }),
  control: (what: TapControlWhat, value: number): Promise<void> =>
    call("razoverez_control", { what, value: whole(value) }),
  stop: (): Promise<void> => call("razoverez_stop"),
  setGain: (index: number, gainDb: number): Promise<void> =>
    call("razoverez_gain", { index: whole(index), gainDb }),
  status: async (): Promise<RazoveRezStatus> => {
    if (!inDesktopShell()) return idleTapStatus();
    return invoke<RazoveRezStatus>("razoverez_status", {});
  },
};
