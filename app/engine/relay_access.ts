// The page's road to the audio relay: through the backend's commands, or, outside the desktop
// shell, to a development stand-in.
import { inDesktopShell, invoke } from "../bridge";
import type { AppSettings } from "../store/app_types";
import { defaultSettings } from "../store/app_store";
import {
  readDeviceList,
  readDiagnosticStart,
  readDiagnosticStatus,
  readHealthReport,
  readRelayStatus,
  readVolumeState,
  type ConfigChange,
  type LiveSettings,
  type RelayStatus,
} from "../records/relay_records";

type Params = Record<string, unknown>;

/** Calls a relay method through the backend; resolves with its result. */
export function relayCall<T = unknown>(method: string, params: Params = {}): Promise<T> {
  if (!inDesktopShell()) return Promise.resolve(devRelayStandIn.call(method, params) as T);
  return invoke<T>("relay_call", { method, params });
}

/** Makes sure a relay runs, started with this command line when none answers. */
export function relayEnsure(args: string[]): Promise<string> {
  if (!inDesktopShell()) return Promise.resolve("mock");
  return invoke<string>("relay_ensure", { args });
}

/** The relay methods as the views call them; each answer read once here. */
export const relayApi = {
  checks: () => relayCall("checks", {}).then(readHealthReport),
  startDiagnostic: (seconds = 120) =>
    relayCall("startDiagnostic", { seconds }).then(readDiagnosticStart),
  diagnosticStatus: () => relayCall("diagnosticStatus", {}).then(readDiagnosticStatus),
  status: () => relayCall("status", {}).then(readRelayStatus),
  devices: () => relayCall("listDevices", {}).then(readDeviceList),
  setLive: (live: LiveSettings) => relayCall<boolean>("setLive", { ...live }),
  setConfig: (config: ConfigChange) => relayCall<boolean>("setConfig", { ...config }),
  setEq: (text: string) => relayCall<boolean>("setEq", text === "" ? { flat: true } : { text }),
  restart: () => relayCall<boolean>("restartAudio", {}),
  getVolume: (device = "") => relayCall("getVolume", { device }).then(readVolumeState),
  setVolume: (level: number, device = "") =>
    relayCall("setVolume", { device, level, unmute: true }).then(readVolumeState),
};

function text(v: unknown, fallback: string): string {
  return typeof v === "string" ? v : fallback;
}
function flag(v: unknown, fallback: boolean): boolean {
  return typeof v === "boolean" ? v : fallback;
}
function finite(v: unknown, fallback: number): number {
  return typeof v === "number" && Number.isFinite(v) ? v : fallback;
}

/**
 * The relay command line for these settings. A missing or malformed value (an old stored
 * state) is replaced by its default, so the relay never gets "--block undefined".
 */
export function relayArgs(
  settings: Partial<AppSettings> | null | undefined,
  active: boolean,
): string[] {
  const s = settings ?? {};
  const capture = text(s.capture, "");
  const loopback = text(s.loopback, "");
  const output = text(s.output, "");
  const args: string[] = [];
  if (capture !== "") args.push("--capture", capture);
  else if (loopback !== "") args.push("--loopback", loopback);
  if (output !== "") args.push("--output", output);
  if (flag(s.shared, defaultSettings.shared)) args.push("--shared");
  if (flag(s.raw, defaultSettings.raw)) args.push("--raw");
  args.push("--block", String(finite(s.block, defaultSettings.block)));
  args.push("--target-ms", String(finite(s.targetMs, defaultSettings.targetMs)));
  if (!(active === true && output !== "")) args.push("--idle");
  return args;
}

/** Answers relay calls for a page outside the desktop shell. */
export class DevRelayStandIn {
  state: RelayStatus = {
    state: "running",
    message: "",
    active: true,
    safe: false,
    eqBands: 0,
    config: {
      capture: "",
      loopback: "Digital Output",
      output: "Headphones",
      hrir: "",
      shared: false,
      block: 32,
      targetMs: 2.5,
    },
    live: { gainDb: 0, boostDb: 0, balanceDb: 0, bypass: false, mute: false },
    meters: { outPeakLDb: -30, outPeakRDb: -31 },
    stats: {
      latencyMs: 19.4,
      underruns: 0,
      receiving: true,
      exclusive: false,
      sampleRate: 48000,
      inputChannels: 8,
      dspMaxUs: 120,
      dspBudgetUs: 667,
      driftPpm: 3,
    },
  };

  constructor(private readonly random: () => number = Math.random) {}

  call(method: string, params: Params): unknown {
    switch (method) {
      case "status":
        this.state = {
          ...this.state,
          meters: { outPeakLDb: -24 - 18 * this.random(), outPeakRDb: -24 - 18 * this.random() },
        };
        return structuredClone(this.state);
      case "listDevices":
        return {
          render: [
            { name: "Headphones (USB Audio)", default: false },
            { name: "Speakers (HD Audio)", default: true },
            { name: "Digital Output (USB Audio)", default: false },
          ],
          capture: [{ name: "Microphone (USB Audio)", default: true }],
        };
      case "getVolume":
        return { device: "Headphones (USB Audio)", level: 0.62, muted: false };
      case "setVolume":
        return {
          device: "Headphones (USB Audio)",
          level: typeof params.level === "number" ? params.level : 1,
          muted: false,
        };
      case "setLive":
        this.state = { ...this.state, live: { ...this.state.live, ...params } };
        return true;
      case "setConfig": {
        const { active, safe, ...config } = params;
        this.state = {
          ...this.state,
          ...(active !== undefined ? { active: active as boolean } : {}),
          ...(safe !== undefined ? { safe: safe as boolean } : {}),
          config: { ...this.state.config, ...config },
        };
        return true;
      }
      case "checks":
        return {
          devices: [],
          issues: [
            {
              id: "loudness-eq",
              severity: "warn",
              device: "Headphones (USB Audio)",
              text: "Windows Loudness Equalization is on for this device (mock).",
              fix: "Turn it off in Sound settings.",
            },
          ],
        };
      case "startDiagnostic":
        return { dir: "~/Documents/Korvane/Diagnostics/mock" };
      case "diagnosticStatus":
        return { running: false, elapsed: 0, seconds: 120, result: "", error: "" };
      default:
        return true;
    }
  }
}

/** The page's one development stand-in. */
export const devRelayStandIn = new DevRelayStandIn();
