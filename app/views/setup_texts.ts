// Texts and rules of the Setup page and the Windows volume control, apart from their drawing.
import type { DeviceEntry, DeviceList, EngineStats, VolumeState } from "../records/relay_records";
import type { AppSettings } from "../store/app_types";

export interface Option {
  value: string;
  text: string;
}

/** The entries of one list of a device-list answer that carry a name; anything else gives none. */
export function deviceEntries(list: DeviceList | null, which: "render" | "capture"): DeviceEntry[] {
  const entries = list && Array.isArray(list[which]) ? list[which] : [];
  return entries.filter(
    (d): d is DeviceEntry => d !== null && typeof d === "object" && typeof d.name === "string",
  );
}

/** The first default entry's name, or null. */
export function defaultName(entries: DeviceEntry[]): string | null {
  const d = entries.find((e) => e.default === true);
  return d ? d.name : null;
}

/**
 * A device select's options: the fixed first option, one per device (" (default)" after the
 * default one), and the stored name when the list lacks it (an unplugged device), so the select
 * still shows what is chosen, as the dock's output select does.
 */
export function deviceOptions(entries: DeviceEntry[], first: string, stored: string): Option[] {
  const options: Option[] = [{ value: "", text: first }];
  for (const d of entries) {
    options.push({ value: d.name, text: d.default === true ? d.name + " (default)" : d.name });
  }
  if (stored !== "" && !entries.some((d) => d.name === stored)) {
    options.push({ value: stored, text: stored });
  }
  return options;
}

/** The first option of the loopback source select. */
export function defaultOutputText(render: DeviceEntry[]): string {
  const now = defaultName(render);
  return now === null ? "System default output" : "System default output (now: " + now + ")";
}

export type RouteCheck = { ok: true; route: RouteFields } | { ok: false; message: string };

export interface RouteFields {
  capture: string;
  loopback: string;
  output: string;
}

export const echoMessage =
  "Source and headphones must be different devices, or you will hear an echo loop.";

/** The route of a draft in a source mode, with the two echo checks. */
export function checkRoute(
  draft: Pick<AppSettings, "capture" | "loopback" | "output">,
  consoleMode: boolean,
  devices: DeviceList | null,
): RouteCheck {
  const route: RouteFields = {
    capture: consoleMode ? draft.capture : "",
    loopback: consoleMode ? "" : draft.loopback,
    output: draft.output,
  };
  if (route.output !== "" && route.output === route.loopback) {
    return { ok: false, message: echoMessage };
  }
  if (!consoleMode && route.loopback === "" && devices !== null) {
    const now = defaultName(deviceEntries(devices, "render"));
    if (now !== null && now === route.output) {
      return {
        ok: false,
        message:
          '"System default output" is your headphones (' +
          route.output +
          "). Pick the device your game plays into as the source, or make another device the system default.",
      };
    }
  }
  return { ok: true, route };
}

function num(v: unknown): number | undefined {
  return typeof v === "number" && Number.isFinite(v) ? v : undefined;
}

export interface ConsoleInputTexts {
  barPercent: number;
  level: string;
  latency: string;
  format: string;
}

/** The Console input rows; `live` says whether the relay now captures from an input device. */
export function consoleInputTexts(
  stats: EngineStats | undefined,
  live: boolean,
): ConsoleInputTexts {
  if (!live || !stats) return { barPercent: 0, level: "no signal", latency: "–", format: "–" };
  const peak = num(stats.inPeakDb);
  const bar = Math.min(100, Math.max(0, (((peak ?? -120) + 60) / 60) * 100));
  const latency = num(stats.latencyMs);
  const rate = num(stats.sampleRate) ?? 0;
  return {
    barPercent: bar,
    level: peak !== undefined && peak > -150 ? peak.toFixed(1) + " dBFS" : "no signal",
    latency:
      latency !== undefined && latency !== 0
        ? latency.toFixed(1) + " ms (input buffer + processing + output)"
        : "–",
    format: String(stats.inputChannels ?? 0) + " ch · " + String(rate / 1000) + " kHz",
  };
}

export const volumeHint =
  "Korvane's Volume works on top of it; 100% here gives the cleanest signal.";

/** The Windows volume control's text: the error, the last answer, or the hint. */
export function volumeText(answer: VolumeState | null, error: string): string {
  if (error !== "") return error;
  if (!answer) return volumeHint;
  const level = num(answer.level) ?? 0;
  return (
    String(answer.device) +
    ": " +
    Math.round(level * 100) +
    "%" +
    (answer.muted === true ? " (muted)" : "")
  );
}
