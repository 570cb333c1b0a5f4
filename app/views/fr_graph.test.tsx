import { act } from "react";
import { createRoot, type Root } from "react-dom/client";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { FrGraph } from "./fr_graph";
import {
  dbLabel,
  dbRange,
  dbSplits,
  freqLabel,
  freqSplits,
  graphRate,
  type GraphSeries,
} from "./fr_scale";

// The plot library draws on a canvas; here it is replaced by a recorder of what the graph asks.
const plots = vi.hoisted(() => ({
  made: [] as { opts: any; data: any; destroyed: boolean; setData: any[]; sizes: any[] }[],
}));
vi.mock("uplot", () => ({
  default: class {
    rec: (typeof plots.made)[number];
    constructor(opts: unknown, data: unknown) {
      this.rec = { opts, data, destroyed: false, setData: [], sizes: [] };
      plots.made.push(this.rec);
    }
    setData(data: unknown) {
      this.rec.setData.push(data);
    }
    setSize(size: unknown) {
      this.rec.sizes.push(size);
    }
    destroy() {
      this.rec.destroyed = true;
    }
  },
}));

const line = (label: string, values: number[], color = "#fff"): GraphSeries => ({
  label,
  color,
  values,
});

describe("range, ticks and labels", () => {
  it.each<[string, GraphSeries[], [number, number] | undefined, [number, number], string[]]>([
    [
      "data within ±14",
      [line("a", [-14, 3, 14])],
      undefined,
      [-15, 15],
      ["-15 dB", "-10 dB", "-5 dB", "0 dB", "+5 dB", "+10 dB", "+15 dB"],
    ],
    [
      "a low of -14.5 keeps 1 dB of room",
      [line("a", [-14.5, 2])],
      undefined,
      [-20, 15],
      ["-20 dB", "-15 dB", "-10 dB", "-5 dB", "0 dB", "+5 dB", "+10 dB", "+15 dB"],
    ],
    [
      "a high of +26 widens the ticks to 10 dB",
      [line("a", [0, 26])],
      undefined,
      [-15, 30],
      ["-10 dB", "0 dB", "+10 dB", "+20 dB", "+30 dB"],
    ],
    [
      "values beyond ±40 stop at ±40",
      [line("a", [-70, 55])],
      undefined,
      [-40, 40],
      ["-40 dB", "-30 dB", "-20 dB", "-10 dB", "0 dB", "+10 dB", "+20 dB", "+30 dB", "+40 dB"],
    ],
    [
      "values that are no number are left out",
      [line("a", [Number.NaN, Infinity, 2])],
      undefined,
      [-15, 15],
      ["-15 dB", "-10 dB", "-5 dB", "0 dB", "+5 dB", "+10 dB", "+15 dB"],
    ],
    [
      "no series keeps the given range",
      [],
      [-20, 15],
      [-20, 15],
      ["-20 dB", "-15 dB", "-10 dB", "-5 dB", "0 dB", "+5 dB", "+10 dB", "+15 dB"],
    ],
    [
      "a narrow range still holds 0 with room",
      [line("a", [0.2])],
      [0, 0],
      [-5, 5],
      ["-5 dB", "0 dB", "+5 dB"],
    ],
  ])("%s", (_name, series, range, expected, labels) => {
    const r = dbRange(series, range);
    expect(r).toEqual(expected);
    expect(dbSplits(r[0], r[1]).map(dbLabel)).toEqual(labels);
  });

  it("labels 1, 2 and 5 of each decade", () => {
    expect(freqSplits.map(freqLabel)).toEqual([
      "20",
      "50",
      "100",
      "200",
      "500",
      "1k",
      "2k",
      "5k",
      "10k",
      "20k",
    ]);
    expect([30, 300, 7000, 0, null, undefined].map(freqLabel)).toEqual(["", "", "", "", "", ""]);
  });

  it.each<[unknown, number]>([
    [null, 48000],
    [{ stats: {} }, 48000],
    [{ stats: { sampleRate: 0 } }, 48000],
    [{ stats: { sampleRate: 44100 } }, 44100],
    [{ stats: null }, 48000],
  ])("the rate of status %j is %d", (status, rate) => {
    expect(graphRate(status as never)).toBe(rate);
  });
});

describe("the plot", () => {
  let root: Root;
  let el: HTMLElement;
  const freqs = [20, 1000, 20000];
  const render = (series: GraphSeries[], height?: number) =>
    act(() => root.render(<FrGraph freqs={freqs} series={series} height={height} />));

  beforeEach(() => {
    plots.made.length = 0;
    el = document.createElement("div");
    document.body.append(el);
    root = createRoot(el);
  });
  afterEach(() => {
    act(() => root.unmount());
    el.remove();
  });

  it("is built with the fixed axes and the series' looks, 600 px wide before layout", () => {
    render([{ ...line("EQ", [0, 3, 0], "#2ee6c5"), dash: [4, 4] }]);
    expect(plots.made).toHaveLength(1);
    const { opts, data } = plots.made[0]!;
    expect(opts).toMatchObject({
      width: 600,
      height: 260,
      legend: { show: false },
      cursor: { drag: { x: false, y: false } },
      scales: { x: { distr: 3, log: 10, range: [20, 20000] }, y: { range: [-15, 15] } },
    });
    expect(opts.axes[0].splits()).toEqual(freqSplits);
    expect(opts.axes[0].filter(null, [20, 50])).toEqual([20, 50]);
    expect(opts.axes[1].size).toBe(60);
    expect(opts.axes[1].values(null, [-15, 0, 15])).toEqual(["-15 dB", "0 dB", "+15 dB"]);
    expect(opts.series[1]).toMatchObject({
      label: "EQ",
      stroke: "#2ee6c5",
      width: 2,
      dash: [4, 4],
      points: { show: false },
    });
    expect(data).toEqual([freqs, [0, 3, 0]]);
    expect(el.querySelector(".graph")!.getAttribute("style")).toContain("height: 260px");
    expect([...el.querySelectorAll(".row.small .muted")].map((s) => s.textContent)).toEqual(["EQ"]);
  });

  it("takes new data without a rebuild; a new label, height or range rebuilds it", () => {
    render([line("A", [0, 1, 0])]);
    render([line("A", [0, 2, 0])]);
    expect(plots.made).toHaveLength(1);
    expect(plots.made[0]!.setData).toEqual([[freqs, [0, 2, 0]]]);

    render([line("A", [0, 2, 0]), line("B", [0, 0, 0])]);
    expect(plots.made).toHaveLength(2);
    expect(plots.made[0]!.destroyed).toBe(true);
    expect(plots.made[1]!.data).toEqual([freqs, [0, 2, 0], [0, 0, 0]]);
    expect(plots.made[1]!.setData).toEqual([]);

    render([line("A", [0, 20, 0]), line("B", [0, 0, 0])]);
    expect(plots.made).toHaveLength(3);
    expect(plots.made[2]!.opts.scales.y.range).toEqual([-15, 25]);

    render([line("A", [0, 20, 0]), line("B", [0, 0, 0])], 200);
    expect(plots.made).toHaveLength(4);
  });

  it("destroys the plot when it goes away", () => {
    render([line("A", [0, 1, 0])]);
    act(() => root.render(<div />));
    expect(plots.made[0]!.destroyed).toBe(true);
  });
});
