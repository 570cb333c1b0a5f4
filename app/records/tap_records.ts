// Records of the stream tap as the backend answers them, each read once where it enters the page:
// from there on the views take them as typed.

import { finite, isObject, level, text } from "./fields";

/** One source's figures in a status line. */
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

export type TapAppState = "playing" | "idle" | "expired";

export interface TapApp {
  pid: number;
  exe: string;
  state: TapAppState;
}

export function idleTapStatus(): RazoveRezStatus {
  return { running: false, error: "", stats: null };
}

function readSourceStatus(v: unknown): TapSourceStatus {
  const s = isObject(v) ? v : {};
  const out: TapSourceStatus = {
    ok: s.ok === true,
    peakDb: level(s.peakDb, -Infinity),
    driftPpm: finite(s.driftPpm, 0),
    underruns: finite(s.underruns, 0),
  };
  const gaps = finite(s.gaps, undefined);
  if (gaps !== undefined) out.gaps = gaps;
  const firstAudioMs = finite(s.firstAudioMs, undefined);
  if (firstAudioMs !== undefined) out.firstAudioMs = firstAudioMs;
  return out;
}

function readTapStats(v: unknown): TapStatus | null {
  if (!isObject(v)) return null;
  const out: TapStatus = {
    sources: Array.isArray(v.sources) ? v.sources.map(readSourceStatus) : [],
    limitDb: level(v.limitDb, 0),
    paused: v.paused === true,
  };
  const t = finite(v.t, undefined);
  if (t !== undefined) out.t = t;
  if (typeof v.outRmsDb === "number") out.outRmsDb = v.outRmsDb;
  if (Array.isArray(v.bandsL)) out.bandsL = v.bandsL.filter((b) => typeof b === "number");
  const cueLift = finite(v.cueLift, undefined);
  if (cueLift !== undefined) out.cueLift = cueLift;
  if (typeof v.peakShield === "boolean") out.peakShield = v.peakShield;
  return out;
}

/** The answer of `razoverez_status`; null when it is no status record (a backend of another version). */
export function readTapStatus(v: unknown): RazoveRezStatus | null {
  if (!isObject(v)) return null;
  return {
    running: v.running === true,
    error: text(v.error),
    stats: readTapStats(v.stats),
  };
}

const appStates: readonly TapAppState[] = ["playing", "idle", "expired"];

/** The answer of `razoverez_apps`: the entries that name an executable; none for any other answer. */
export function readTapApps(v: unknown): TapApp[] {
  if (!Array.isArray(v)) return [];
  return v.filter(isObject).flatMap((a) =>
    typeof a.exe === "string"
      ? [
          {
            pid: finite(a.pid, 0),
            exe: a.exe,
            state: appStates.includes(a.state as TapAppState)
              ? (a.state as TapAppState)
              : "expired",
          },
        ]
      : [],
  );
}
