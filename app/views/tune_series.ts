// The curves that the Tune page draws: headphone EQ, game tune, total and a previewed preset.
import type { Preset, Tune } from "../store/app_types";
import { library } from "../tuning/builtin_library";
import { composeEq } from "../tuning/compose_eq";
import { curveResponseDb, logFreqGrid, type EqCurve } from "../tuning/eq_curves";
import type { TuneLibrary } from "../tuning/tune_library";
import type { GraphSeries } from "./fr_scale";

/** The Tune page's grid, computed once. */
export const tuneGrid: readonly number[] = logFreqGrid(240);

export interface TuneSeriesInput {
  eqText: string | undefined;
  eqMode: string;
  tune: Tune;
  game: string;
  rate: number;
  preview: Preset | null;
  grid?: readonly number[];
  lib?: TuneLibrary;
}

function responses(curve: EqCurve, grid: readonly number[], rate: number): number[] {
  return grid.map((f) => curveResponseDb(curve, f, rate));
}

export function tuneSeries({
  eqText,
  eqMode,
  tune,
  game,
  rate,
  preview,
  grid = tuneGrid,
  lib = library(),
}: TuneSeriesInput): GraphSeries[] {
  const noEq = eqMode === "none";
  const composed = composeEq(eqText, eqMode, tune, game, lib);
  // In No EQ the grey lines show what the headphone EQ and the tune would do if EQ were on.
  const headphone = noEq ? composeEq(eqText, "eq", tune, game, lib).headphone : composed.headphone;
  const tuned = noEq ? composeEq(eqText, "target", tune, game, lib).tune : composed.tune;
  const series: GraphSeries[] = [
    {
      label: noEq ? "Headphone EQ (off)" : "Headphone EQ",
      color: noEq ? "#6b7280" : "#5b8cff",
      dash: [4, 4],
      values: responses({ ...headphone, preamp: 0 }, grid, rate),
    },
    {
      label: noEq ? "Game tune (off)" : "Game tune",
      color: noEq ? "#8b919c" : "#ff8a3d",
      dash: noEq ? [2, 6] : [4, 4],
      values: responses(tuned, grid, rate),
    },
    {
      label: noEq ? "Total: flat (No EQ)" : "Total (with preamp)",
      color: "#2ee6c5",
      values: responses(composed.total, grid, rate),
    },
  ];
  if (preview) {
    const total = composeEq(eqText, noEq ? "eq" : eqMode, preview.tune, game, lib).total;
    series.push({
      label: "Preview: " + preview.name,
      color: "#f4c542",
      values: responses(total, grid, rate),
    });
  }
  return series;
}
