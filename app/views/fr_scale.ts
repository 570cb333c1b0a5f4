// The rules of the frequency-response graph that do not need a plot: its dB range, the ticks of
// both axes and their labels, and the key whose change rebuilds the plot.
import type { RelayStatus } from "../records/relay_records";

export interface GraphSeries {
  label: string;
  color: string;
  /** One value in dB per frequency of the graph. */
  values: number[];
  /** Lengths drawn and left out, in pixels; none draws a solid line. */
  dash?: number[];
}

export type DbRange = readonly [number, number];

export const defaultRange: DbRange = [-15, 15];
export const defaultHeight = 260;
/** The frequency ticks, every one drawn with its line and label. */
export const freqSplits: readonly number[] = [
  20, 50, 100, 200, 500, 1000, 2000, 5000, 10000, 20000,
];
export const axisColor = "#8b93a1";
export const gridColor = "#262c37";

/** The shown dB range: the data and 0 with 1 dB of room, on 5 dB steps, at least `range`, at most ±40. */
export function dbRange(
  series: readonly GraphSeries[],
  range: DbRange = defaultRange,
): [number, number] {
  let lo = 0;
  let hi = 0;
  for (const s of series) {
    for (const v of s.values) {
      if (!Number.isFinite(v)) continue;
      if (v < lo) lo = v;
      if (v > hi) hi = v;
    }
  }
  const low = Math.max(-40, Math.min(Math.floor((lo - 1) / 5) * 5, range[0]));
  const high = Math.min(40, Math.max(Math.ceil((hi + 1) / 5) * 5, range[1]));
  return [low, high];
}

/** dB ticks: every 10 dB over a span beyond 40 dB, else every 5 dB, from the first one at or above low. */
export function dbSplits(low: number, high: number): number[] {
  const step = high - low > 40 ? 10 : 5;
  const out: number[] = [];
  for (let v = Math.ceil(low / step) * step; v <= high; v += step) out.push(v === 0 ? 0 : v);
  return out;
}

export function dbLabel(v: number): string {
  return (v > 0 ? "+" : "") + String(v) + " dB";
}

/** 1, 2 and 5 of each decade get a label ("1k" from 1000 up); other values none. */
export function freqLabel(v: number | null | undefined): string {
  if (v === null || v === undefined || !Number.isFinite(v) || v <= 0) return "";
  const q = v / Math.pow(10, Math.floor(Math.log10(v) + 1e-9));
  if (![1, 2, 5].some((m) => Math.abs(q - m) < 1e-6)) return "";
  return v >= 1000 ? String(v / 1000) + "k" : String(v);
}

/** What the plot is built from: a change of it rebuilds the plot, any other change only sets data. */
export function plotKey(series: readonly GraphSeries[], height: number, range: [number, number]) {
  return JSON.stringify([series.map((s) => [s.label, s.color]), height, range]);
}

/** The sample rate that the views evaluate responses at: the relay's, else 48000 Hz. */
export function graphRate(status: RelayStatus | null | undefined): number {
  const stats = status !== null && typeof status === "object" ? status.stats : null;
  const rate = stats !== null && typeof stats === "object" ? stats.sampleRate : undefined;
  return typeof rate === "number" && Number.isFinite(rate) && rate > 0 ? rate : 48000;
}
