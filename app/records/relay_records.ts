// Records of the audio relay as the page reads them.
import { finite, isObject, level, text, type Obj } from "./fields";

export interface EngineConfig {
  capture: string;
  loopback: string;
  output: string;
  hrir: string;
  shared: boolean;
  raw?: boolean;
  block: number;
  targetMs: number;
}

export interface LiveSettings {
  gainDb: number;
  boostDb: number;
  balanceDb: number;
  bypass: boolean;
  mute: boolean;
  upmix?: string;
}

/** Per-run statistics; empty until the first run plays, per-second keys added later. */
export interface EngineStats {
  source?: string;
  output?: string;
  loopback?: boolean;
  exclusive?: boolean;
  raw?: boolean;
  safe?: boolean;
  sampleRate?: number;
  inputChannels?: number;
  modeNote?: string;
  seconds?: number;
  inPeakDb?: number;
  latencyMs?: number;
  timestampLatencyMs?: number;
  driftPpm?: number;
  dspMaxUs?: number;
  dspBudgetUs?: number;
  underruns?: number;
  sourceGaps?: number;
  overflows?: number;
  receiving?: boolean;
}

export interface OutputMeters {
  outPeakLDb: number;
  outPeakRDb: number;
}

export interface RelayStatus {
  state: string;
  message: string;
  stats: EngineStats;
  eqBands: number;
  config: EngineConfig;
  active: boolean;
  safe: boolean;
  live: LiveSettings;
  meters: OutputMeters;
}

export interface DeviceEntry {
  name: string;
  default: boolean;
}

export interface DeviceList {
  render: DeviceEntry[];
  capture: DeviceEntry[];
}

export interface VolumeState {
  device: string;
  level: number;
  muted: boolean;
}

export interface HealthIssue {
  id: string;
  severity: string;
  device?: string;
  text: string;
  fix: string;
}

export interface HealthReport {
  devices: unknown[];
  issues: HealthIssue[];
  avCapture?: boolean;
  lastError?: string;
}

export interface DiagnosticStatus {
  running: boolean;
  elapsed: number;
  seconds: number;
  result: string;
  error: string;
}

/** A change of the relay's configuration: any of its fields, and whether it plays or idles. */
export type ConfigChange = Partial<EngineConfig> & { active?: boolean; safe?: boolean };

// Readers: each relay answer is read once where it enters the page. A field of the wrong type
// takes its default; an answer that is no record at all gives the empty record (or null where the
// views tell "no answer" apart).

type FieldType = "string" | "number" | "boolean";

function fits(v: unknown, type: FieldType): boolean {
  return type === "number" ? typeof v === "number" && !Number.isNaN(v) : typeof v === type;
}

/** The fields of `v` that `schema` names, each kept only when it has its type. */
function pick<T>(v: unknown, schema: Readonly<Record<keyof T, FieldType>>): Partial<T> {
  const out: Obj = {};
  if (!isObject(v)) return out as Partial<T>;
  for (const [key, type] of Object.entries(schema) as [string, FieldType][]) {
    if (fits(v[key], type)) out[key] = v[key];
  }
  return out as Partial<T>;
}

const engineStatsSchema: Readonly<Record<keyof EngineStats, FieldType>> = {
  source: "string",
  output: "string",
  loopback: "boolean",
  exclusive: "boolean",
  raw: "boolean",
  safe: "boolean",
  sampleRate: "number",
  inputChannels: "number",
  modeNote: "string",
  seconds: "number",
  inPeakDb: "number",
  latencyMs: "number",
  timestampLatencyMs: "number",
  driftPpm: "number",
  dspMaxUs: "number",
  dspBudgetUs: "number",
  underruns: "number",
  sourceGaps: "number",
  overflows: "number",
  receiving: "boolean",
};

function readEngineConfig(v: unknown): EngineConfig {
  const c = isObject(v) ? v : {};
  const config: EngineConfig = {
    capture: text(c.capture),
    loopback: text(c.loopback),
    output: text(c.output),
    hrir: text(c.hrir),
    shared: c.shared === true,
    block: finite(c.block, 0),
    targetMs: finite(c.targetMs, 0),
  };
  if (typeof c.raw === "boolean") config.raw = c.raw;
  return config;
}

function readLiveSettings(v: unknown): LiveSettings {
  const l = isObject(v) ? v : {};
  const live: LiveSettings = {
    gainDb: finite(l.gainDb, 0),
    boostDb: finite(l.boostDb, 0),
    balanceDb: finite(l.balanceDb, 0),
    bypass: l.bypass === true,
    mute: l.mute === true,
  };
  if (typeof l.upmix === "string") live.upmix = l.upmix;
  return live;
}

/** The answer of `status`; null when it is no record. */
export function readRelayStatus(v: unknown): RelayStatus | null {
  if (!isObject(v)) return null;
  const meters = isObject(v.meters) ? v.meters : {};
  return {
    state: text(v.state),
    message: text(v.message),
    stats: pick<EngineStats>(v.stats, engineStatsSchema),
    eqBands: finite(v.eqBands, 0),
    config: readEngineConfig(v.config),
    active: v.active === true,
    safe: v.safe === true,
    live: readLiveSettings(v.live),
    meters: { outPeakLDb: level(meters.outPeakLDb), outPeakRDb: level(meters.outPeakRDb) },
  };
}

function readDeviceEntries(v: unknown): DeviceEntry[] {
  if (!Array.isArray(v)) return [];
  return v
    .filter(isObject)
    .flatMap((d) =>
      typeof d.name === "string" ? [{ name: d.name, default: d.default === true }] : [],
    );
}

/** The answer of `listDevices`: the entries that name a device. */
export function readDeviceList(v: unknown): DeviceList {
  const list = isObject(v) ? v : {};
  return { render: readDeviceEntries(list.render), capture: readDeviceEntries(list.capture) };
}

/** The answer of `getVolume` and `setVolume`. */
export function readVolumeState(v: unknown): VolumeState {
  const s = isObject(v) ? v : {};
  return { device: text(s.device), level: finite(s.level, 0), muted: s.muted === true };
}

function readHealthIssue(v: Obj): HealthIssue {
  const issue: HealthIssue = {
    id: text(v.id),
    severity: text(v.severity),
    text: text(v.text),
    fix: text(v.fix),
  };
  if (typeof v.device === "string") issue.device = v.device;
  return issue;
}

/** The answer of `checks`. */
export function readHealthReport(v: unknown): HealthReport {
  const r = isObject(v) ? v : {};
  const report: HealthReport = {
    devices: Array.isArray(r.devices) ? r.devices : [],
    issues: Array.isArray(r.issues) ? r.issues.filter(isObject).map(readHealthIssue) : [],
  };
  if (typeof r.avCapture === "boolean") report.avCapture = r.avCapture;
  if (typeof r.lastError === "string") report.lastError = r.lastError;
  return report;
}

/** The answer of `diagnosticStatus`; null when it is no record. */
export function readDiagnosticStatus(v: unknown): DiagnosticStatus | null {
  if (!isObject(v)) return null;
  return {
    running: v.running === true,
    elapsed: finite(v.elapsed, 0),
    seconds: finite(v.seconds, 0),
    result: text(v.result),
    error: text(v.error),
  };
}

/** The answer of `startDiagnostic`: the folder the recording goes to ("" when none is named). */
export function readDiagnosticStart(v: unknown): { dir: string } {
  return { dir: isObject(v) ? text(v.dir) : "" };
}
