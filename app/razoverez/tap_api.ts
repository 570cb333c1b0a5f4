// The page's calls of the backend's stream-tap commands.
import { inDesktopShell, invoke } from "../bridge";
import {
  idleTapStatus,
  readTapApps,
  readTapStatus,
  type RazoveRezStatus,
  type TapApp,
} from "../records/tap_records";
import { tapSourcesToSend, type TapSettings } from "./tap_settings";

export {
  idleTapStatus,
  type RazoveRezStatus,
  type TapApp,
  type TapSourceStatus,
  type TapStatus,
} from "../records/tap_records";

export type TapControlWhat = "cuelift" | "peakshield" | "pause";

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
    return readTapApps(await invoke<unknown>("razoverez_apps", {}));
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
  /** The tap's status; null for an answer that is no status record (a backend of another version). */
  status: async (): Promise<RazoveRezStatus | null> => {
    if (!inDesktopShell()) return idleTapStatus();
    return readTapStatus(await invoke<unknown>("razoverez_status", {}));
  },
};
