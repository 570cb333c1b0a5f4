// The frequency-response graph: curves in dB over a logarithmic 20 Hz..20 kHz axis, drawn by
// uPlot, with a legend row of its own under the plot.
import { useEffect, useRef } from "react";
import uPlot from "uplot";
import {
  axisColor,
  dbLabel,
  dbRange,
  dbSplits,
  defaultHeight,
  defaultRange,
  freqLabel,
  freqSplits,
  gridColor,
  plotKey,
  type DbRange,
  type GraphSeries,
} from "./fr_scale";

export interface FrGraphProps {
  freqs: readonly number[];
  series: readonly GraphSeries[];
  range?: DbRange;
  height?: number;
}

/** Width of a plot in its box; a box not laid out yet gives 600 px until its first resize. */
function widthOf(el: HTMLElement): number {
  return el.clientWidth > 0 ? el.clientWidth : 600;
}

function plotOptions(
  series: readonly GraphSeries[],
  [low, high]: [number, number],
  width: number,
  height: number,
): uPlot.Options {
  const axis = {
    stroke: axisColor,
    grid: { stroke: gridColor, width: 1 },
    ticks: { stroke: gridColor },
  };
  return {
    width,
    height,
    legend: { show: false },
    cursor: { drag: { x: false, y: false } },
    scales: {
      x: { time: false, distr: 3, log: 10, range: [20, 20000] },
      y: { range: [low, high] },
    },
    axes: [
      {
        ...axis,
        splits: () => [...freqSplits],
        filter: (_u, splits) => splits,
        values: (_u, splits) => splits.map((v) => freqLabel(v)),
      },
      {
        ...axis,
        size: 60,
        splits: () => dbSplits(low, high),
        values: (_u, splits) => splits.map((v) => dbLabel(v)),
      },
    ],
    series: [
      {},
      ...series.map((s) => ({
        label: s.label,
        stroke: s.color,
        width: 2,
        dash: s.dash ? [...s.dash] : undefined,
        points: { show: false },
      })),
    ],
  };
}

function plotData(freqs: readonly number[], series: readonly GraphSeries[]): uPlot.AlignedData {
  return [freqs as number[], ...series.map((s) => s.values)];
}

export function FrGraph({
  freqs,
  series,
  range = defaultRange,
  height = defaultHeight,
}: FrGraphProps) {
  const box = useRef<HTMLDivElement>(null);
  const plot = useRef<uPlot | null>(null);
  const yRange = dbRange(series, range);
  const key = plotKey(series, height, yRange);
  const latest = useRef({ freqs, series, yRange });
  latest.current = { freqs, series, yRange };

  // A new plot whenever labels, colours, height or range change.
  useEffect(() => {
    const el = box.current;
    if (!el) return;
    const now = latest.current;
    const u = new uPlot(
      plotOptions(now.series, now.yRange, widthOf(el), height),
      plotData(now.freqs, now.series),
      el,
    );
    plot.current = u;
    const watcher =
      typeof ResizeObserver === "undefined"
        ? null
        : new ResizeObserver(() => u.setSize({ width: widthOf(el), height }));
    watcher?.observe(el);
    return () => {
      watcher?.disconnect();
      u.destroy();
      if (plot.current === u) plot.current = null;
    };
    // The key holds everything the plot is built from.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [key]);

  // New data for the same plot.
  const built = useRef<string | null>(null);
  useEffect(() => {
    if (built.current === key) plot.current?.setData(plotData(freqs, series));
    built.current = key;
  }, [freqs, series, key]);

  return (
    <div>
      <div className="graph" ref={box} style={{ height }} />
      <div className="row small" style={{ gap: 14, marginTop: 4 }}>
        {series.map((s) => (
          <span key={s.label} className="row" style={{ gap: 6 }}>
            <i
              style={{
                display: "inline-block",
                width: 14,
                height: 3,
                borderRadius: 2,
                background: s.color,
              }}
            />
            <span className="muted">{s.label}</span>
          </span>
        ))}
      </div>
    </div>
  );
}
