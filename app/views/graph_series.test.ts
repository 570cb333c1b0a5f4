import { readFileSync } from "node:fs";
import { join } from "node:path";
import { describe, expect, it } from "vitest";
import { readCsvCurves } from "../autoeq/autoeq_downloads";
import type { Preset, Tune } from "../store/app_types";
import { library } from "../tuning/builtin_library";
import { autoEqSeries, checkEqText } from "./auto_eq_series";
import { tuneGrid, tuneSeries } from "./tune_series";

const cs2Tune: Tune = { style: "steps", selfGun: 60, bassCut: 45, hrir: "kemar", version: "v2" };
const hpText = "Preamp: -4 dB\nFilter 1: ON PK Fc 1000 Hz Gain 4 dB Q 1\n";
const at = (values: number[], f: number) => values[tuneGrid.findIndex((g) => g >= f)]!;

describe("Tune page curves", () => {
  it.each<[string, string[], string[]]>([
    ["eq", ["Headphone EQ", "Game tune", "Total (with preamp)"], ["#5b8cff", "#ff8a3d", "#2ee6c5"]],
    [
      "target",
      ["Headphone EQ", "Game tune", "Total (with preamp)"],
      ["#5b8cff", "#ff8a3d", "#2ee6c5"],
    ],
    [
      "none",
      ["Headphone EQ (off)", "Game tune (off)", "Total: flat (No EQ)"],
      ["#6b7280", "#8b919c", "#2ee6c5"],
    ],
  ])("mode %s: labels and colours", (eqMode, labels, colours) => {
    const series = tuneSeries({
      eqText: hpText,
      eqMode,
      tune: cs2Tune,
      game: "cs2",
      rate: 48000,
      preview: null,
    });
    expect(series.map((s) => s.label)).toEqual(labels);
    expect(series.map((s) => s.color)).toEqual(colours);
    expect(series.map((s) => s.dash)).toEqual(
      eqMode === "none" ? [[4, 4], [2, 6], undefined] : [[4, 4], [4, 4], undefined],
    );
    expect(series.every((s) => s.values.length === 240)).toBe(true);
  });

  it("in mode eq the headphone line is drawn without its preamp and the total holds both", () => {
    const [hp, tune, total] = tuneSeries({
      eqText: hpText,
      eqMode: "eq",
      tune: cs2Tune,
      game: "cs2",
      rate: 48000,
      preview: null,
    });
    expect(at(hp!.values, 1000)).toBeCloseTo(4, 0);
    expect(at(hp!.values, 20)).toBeCloseTo(0, 2);
    expect(at(tune!.values, 1400)).toBeLessThan(-1);
    expect(Math.max(...total!.values)).toBeLessThanOrEqual(0.05);
  });

  it("in mode target the headphone line is flat; in No EQ it shows what EQ would do", () => {
    const target = tuneSeries({
      eqText: hpText,
      eqMode: "target",
      tune: cs2Tune,
      game: "cs2",
      rate: 48000,
      preview: null,
    });
    expect(target[0]!.values.every((v) => v === 0)).toBe(true);
    const none = tuneSeries({
      eqText: hpText,
      eqMode: "none",
      tune: cs2Tune,
      game: "cs2",
      rate: 48000,
      preview: null,
    });
    expect(at(none[0]!.values, 1000)).toBeCloseTo(4, 0);
    expect(at(none[1]!.values, 1400)).toBeLessThan(-1);
    expect(none[2]!.values.every((v) => v === 0)).toBe(true);
  });

  it("No EQ without a headphone: the headphone line lies at 0 dB and the tune still shows", () => {
    const none = tuneSeries({
      eqText: undefined,
      eqMode: "none",
      tune: cs2Tune,
      game: "cs2",
      rate: 48000,
      preview: null,
    });
    expect(none[0]!.values.every((v) => v === 0)).toBe(true);
    expect(Math.min(...none[1]!.values)).toBeLessThan(-3);
  });

  it("a preview adds its line, drawn as if EQ were on in No EQ", () => {
    const preset: Preset = library().presets.find((p) => p.name === "Ranked Night")!;
    const input = { eqText: hpText, tune: cs2Tune, game: "cs2", rate: 48000, preview: preset };
    const none = tuneSeries({ ...input, eqMode: "none" });
    const eq = tuneSeries({ ...input, eqMode: "eq" });
    expect(none[3]).toMatchObject({ label: "Preview: Ranked Night", color: "#f4c542" });
    expect(none[3]!.values).toEqual(eq[3]!.values);
    const target = tuneSeries({ ...input, eqMode: "target" });
    expect(target[3]!.values).not.toEqual(eq[3]!.values);
  });

  it("evaluates at the relay's rate", () => {
    const a = tuneSeries({
      eqText: hpText,
      eqMode: "eq",
      tune: cs2Tune,
      game: "cs2",
      rate: 48000,
      preview: null,
    });
    const b = tuneSeries({
      eqText: hpText,
      eqMode: "eq",
      tune: cs2Tune,
      game: "cs2",
      rate: 44100,
      preview: null,
    });
    expect(at(b[2]!.values, 15000)).not.toBeCloseTo(at(a[2]!.values, 15000), 3);
  });
});

const fixtures = join(__dirname, "../autoeq/fixtures");

describe("AutoEQ page curves", () => {
  it.each([
    "Rtings/over-ear/Sony WH-1000XM4/Sony WH-1000XM4",
    "Innerfidelity/over-ear/Audio-Technica ATH-M50x/Audio-Technica ATH-M50x",
  ])(
    "%s: With EQ less Measured is the published parametric_eq within 0.1 dB at 44.1 kHz",
    (base) => {
      const text = readFileSync(join(fixtures, base + " ParametricEQ.txt"), "utf8");
      const csv = readFileSync(join(fixtures, base + ".csv"), "utf8");
      const curves = readCsvCurves(csv);
      const rows = csv.trim().split(/\r?\n/);
      const pi = rows[0]!.split(",").indexOf("parametric_eq");
      const published = rows.slice(1).map((r) => Number(r.split(",")[pi]));
      const series = autoEqSeries(text, curves, 44100, curves.freq);
      expect(series.map((s) => s.label)).toEqual(["Measured", "Target", "With EQ"]);
      const [measured, target, withEq] = series;
      measured!.values.forEach((v, i) => expect(v).toBeCloseTo(curves.raw[i]!, 9));
      target!.values.forEach((v, i) => expect(v).toBeCloseTo(curves.target[i]!, 9));
      const worst = Math.max(
        ...published.map((p, i) => Math.abs(withEq!.values[i]! - measured!.values[i]! - p)),
      );
      expect(worst).toBeLessThan(0.1);
    },
  );

  const grid = [20, 1000, 20000];
  const table = { freq: [20, 20000], raw: [1, 3], target: [0, 0] };
  it.each<[string, string, typeof table | null, string[]]>([
    ["a table without target", "", { ...table, target: [Number.NaN, Number.NaN] }, ["Measured"]],
    ["a table and a text", hpText, table, ["Measured", "Target", "With EQ"]],
    ["a text alone", hpText, null, ["EQ curve"]],
    ["nothing", "", null, []],
  ])("%s", (_name, text, curves, labels) => {
    expect(autoEqSeries(text, curves, 48000, grid).map((s) => s.label)).toEqual(labels);
  });

  it("draws a text of only a preamp as a flat line at the preamp, and With EQ as Measured", () => {
    expect(autoEqSeries("Preamp: -6.5 dB", null, 48000, grid)[0]!.values).toEqual([
      -6.5, -6.5, -6.5,
    ]);
    const [measured, , withEq] = autoEqSeries("Preamp: -6.5 dB", table, 48000, grid);
    expect(withEq!.values).toEqual(measured!.values);
  });

  it.each<[string, string, boolean, string[]]>([
    ["a usable text", hpText, true, []],
    ["blank", "  \n", false, []],
    ["only a preamp", "Preamp: -6 dB\n", false, []],
    ["no ParametricEQ at all", "<html>moved</html>", false, []],
    [
      "bands the engine would refuse are named",
      "Filter 1: ON PK Fc 0 Hz Gain 3 dB Q 1\nFilter 2: ON PK Fc 100 Hz Gain 3 dB Q 1\nFilter 3: ON PK Fc 200 Hz Gain 3 dB Q 0\n",
      true,
      ["Filter 1", "Filter 3"],
    ],
    ["only refused bands", "Filter 1: ON PK Fc 0.2 Hz Gain 3 dB Q 1\n", false, ["Filter 1"]],
    [
      "named as the file numbers them, not by their place",
      "Preamp: -3 dB\nFilter 1: ON PK Fc 1000 Hz Gain 3 dB Q 1\nFilter 2: ON PK Fc 0 Hz Gain 3 dB Q 1\nFilter 7: ON XX Fc 10 Hz\nFilter 9: ON PK Fc 50 Hz Gain 1 dB Q 0\n",
      true,
      ["Filter 2", "Filter 9"],
    ],
    [
      "a line without a number by its place",
      "Filter 1: ON PK Fc 1000 Hz Gain 3 dB Q 1\nFilter: ON PK Fc 0 Hz Gain 3 dB Q 1\n",
      true,
      ["Filter 2"],
    ],
  ])("%s", (_name, text, valid, dropped) => {
    expect(checkEqText(text)).toEqual({ valid, dropped });
  });

  it("leaves refused bands out of the curves", () => {
    const text =
      "Filter 1: ON PK Fc 0 Hz Gain 3 dB Q 1\nFilter 2: ON PK Fc 1000 Hz Gain 3 dB Q 0\n";
    expect(autoEqSeries(text, null, 48000, grid)[0]!.values).toEqual([0, 0, 0]);
  });
});
