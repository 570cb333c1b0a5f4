// Records of the audio relay as the page reads them.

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
