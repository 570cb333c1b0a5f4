// What the AutoEQ page draws and checks of a profile: the measured, target and corrected curves,
// whether the EQ text is usable and which of its bands the audio engine could not run.
import type { AutoEqCurves } from "../autoeq/autoeq_downloads";
import { interpolateOnGrid } from "../autoeq/autoeq_downloads";
import {
  curveResponseDb,
  isUsableBand,
  logFreqGrid,
  parsePeq,
  peqBandNames,
} from "../tuning/eq_curves";
import type { GraphSeries } from "./fr_scale";

/** The AutoEQ page's grid. */
export const autoEqGrid: readonly number[] = logFreqGrid(300);

export interface EqTextCheck {
  /** The text holds at least one band that the engine can run. */
  valid: boolean;
  /** The text's own names ("Filter 2") of read bands that the engine would refuse (left out). */
  dropped: string[];
}

export function checkEqText(text: string): EqTextCheck {
  if (text.trim() === "") return { valid: false, dropped: [] };
  const bands = parsePeq(text).bands;
  const names = peqBandNames(text);
  const dropped: string[] = [];
  bands.forEach((b, i) => {
    if (!isUsableBand(b)) dropped.push(names[i] ?? "Filter " + (i + 1));
  });
  return { valid: bands.length > dropped.length, dropped };
}

/**
 * The page's curves: "Measured", "Target" (when the table has one) and "With EQ" (measured plus
 * the EQ's bands without its preamp) for a profile with a measurement table; "EQ curve" (with
 * the preamp) for an EQ text without one. Bands the engine cannot run are left out, as they are
 * of the EQ that is applied.
 */
export function autoEqSeries(
  eqText: string,
  curves: AutoEqCurves | null,
  rate: number,
  grid: readonly number[] = autoEqGrid,
): GraphSeries[] {
  const parsed = eqText !== "" ? parsePeq(eqText) : null;
  const eq = parsed ? { preamp: parsed.preamp, bands: parsed.bands.filter(isUsableBand) } : null;
  if (curves) {
    const measured = interpolateOnGrid(curves.freq, curves.raw, grid);
    const series: GraphSeries[] = [{ label: "Measured", color: "#8b93a1", values: measured }];
    if (!curves.target.some((v) => Number.isNaN(v))) {
      series.push({
        label: "Target",
        color: "#ff8a3d",
        dash: [5, 4],
        values: interpolateOnGrid(curves.freq, curves.target, grid),
      });
    }
    if (eq) {
      const bands = { preamp: 0, bands: eq.bands };
      series.push({
        label: "With EQ",
        color: "#2ee6c5",
        values: grid.map((f, i) => measured[i]! + curveResponseDb(bands, f, rate)),
      });
    }
    return series;
  }
  if (eq) {
    return [
      {
        label: "EQ curve",
        color: "#2ee6c5",
        values: grid.map((f) => curveResponseDb(eq, f, rate)),
      },
    ];
  }
  return [];
}
