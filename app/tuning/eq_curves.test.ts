import { describe, expect, it } from "vitest";
import biquadTable from "../../audio-common/tests/biquad_cases.json";
import {
  bandCoefficients,
  bandResponseDb,
  curveResponseDb,
  flatCurve,
  logFreqGrid,
  parsePeq,
  printPeq,
  sumCurves,
  type EqBand,
  type EqCurve,
} from "./eq_curves";

describe("parsePeq", () => {
  it.each([
    ["Filter 10: ON LPQ Fc 15000 Hz Q 0.70", [{ kind: "LP", fc: 15000, gain: 0, q: 0.7 }]],
    ["Filter 2: OFF PK Fc 200 Hz Gain 1 dB Q 1", []],
    ["Filter 2: ON XY Fc 200 Hz Q 1", []],
    [
      "filter 3: on pk fc 100 hz gain -2.5 db q 1.41",
      [{ kind: "PK", fc: 100, gain: -2.5, q: 1.41 }],
    ],
    ["Filter 1: ON PK Fc 2200 Hz Gain +3 dB Q 1", [{ kind: "PK", fc: 2200, gain: 0, q: 0.7071 }]],
    ["Filter 1: ON PK Fc 2200 Hz Q 2", [{ kind: "PK", fc: 2200, gain: 0, q: 2 }]],
    [
      "Filter: ON HSQ Fc 8000 Hz Gain 1.2.3 dB Q 0.7",
      [{ kind: "HSC", fc: 8000, gain: 1.2, q: 0.7 }],
    ],
    ["Filter 4: ON LS Fc 105 Hz Gain -.5 dB", [{ kind: "LSC", fc: 105, gain: -0.5, q: 0.7071 }]],
    ["Filter 5: ON PEAK Fc 1e3 Hz Gain 1 dB Q 1", []],
    ["Filter5:ON HPQ Fc 20 Hz", [{ kind: "HP", fc: 20, gain: 0, q: 0.7071 }]],
    [
      "Filter 6: ON PEQ Fc 300Hz Gain 2dB Q 1 extra words",
      [{ kind: "PK", fc: 300, gain: 2, q: 1 }],
    ],
  ] as [string, EqBand[]][])("reads %j", (line, bands) => {
    expect(parsePeq(line)).toEqual({ preamp: 0, bands });
  });

  it("sums Preamp lines and skips malformed ones", () => {
    const text = "Preamp: -3 dB\nPreamp: -1.5 dB\nPreamp: +3 dB\nPreamp: -3\nhello\n";
    expect(parsePeq(text).preamp).toBe(-4.5);
  });

  it("reads CRLF text with a byte-order mark like plain line feeds", () => {
    const lf =
      "Preamp: -6.2 dB\nFilter 1: ON LSC Fc 105 Hz Gain 5.5 dB Q 0.70\nFilter 2: ON PK Fc 3000 Hz Gain -2 dB Q 1\n";
    const crlf = "\uFEFF" + lf.replace(/\n/g, "\r\n");
    expect(parsePeq(crlf)).toEqual(parsePeq(lf));
    expect(parsePeq(lf).bands).toHaveLength(2);
    // A lone carriage return does not end a line: the second filter is then part of the first line.
    expect(parsePeq("Filter 1: ON PK Fc 100 Hz\rFilter 2: ON PK Fc 200 Hz").bands).toHaveLength(1);
  });
});

describe("printPeq", () => {
  it("writes the flat curve as one Preamp line", () => {
    expect(printPeq(flatCurve)).toBe("Preamp: 0.0 dB\n");
  });

  it("writes bands with the page's number forms", () => {
    const curve: EqCurve = {
      preamp: -1.4329,
      bands: [
        { kind: "LSC", fc: 180, gain: -5, q: 0.7 },
        { kind: "PK", fc: 3000, gain: 2.5, q: 0.9 },
        { kind: "HSC", fc: 9000, gain: 1, q: 0.7 },
        { kind: "PK", fc: 1400, gain: -2.4, q: 0.6 },
        { kind: "HP", fc: 68, gain: 0, q: 0.71 },
      ],
    };
    expect(printPeq(curve)).toBe(
      "Preamp: -1.4 dB\n" +
        "Filter 1: ON LSC Fc 180 Hz Gain -5.0 dB Q 0.70\n" +
        "Filter 2: ON PK Fc 3000 Hz Gain 2.5 dB Q 0.90\n" +
        "Filter 3: ON HSC Fc 9000 Hz Gain 1.0 dB Q 0.70\n" +
        "Filter 4: ON PK Fc 1400 Hz Gain -2.4 dB Q 0.60\n" +
        "Filter 5: ON HP Fc 68 Hz Q 0.71\n",
    );
  });

  it.each([
    [2.25, "2.3"],
    [-2.25, "-2.3"],
    [1.005, "1.0"],
    [-0.04, "-0.0"],
    [-0, "0.0"],
    [0, "0.0"],
  ])("rounds preamp %d to %s", (value, shown) => {
    expect(printPeq({ preamp: value, bands: [] })).toBe(`Preamp: ${shown} dB\n`);
  });

  it("rounds Q to two decimals and the frequency half up", () => {
    const text = printPeq({
      preamp: 0,
      bands: [
        { kind: "PK", fc: 92.5, gain: 0, q: 1.005 },
        { kind: "LP", fc: 99.4, gain: 7, q: 0.6 },
      ],
    });
    expect(text).toBe(
      "Preamp: 0.0 dB\nFilter 1: ON PK Fc 93 Hz Gain 0.0 dB Q 1.00\nFilter 2: ON LP Fc 99 Hz Q 0.60\n",
    );
  });

  it("reads back what it wrote, rounded, with LP and HP gains dropped", () => {
    const curve: EqCurve = {
      preamp: -2.66,
      bands: [
        { kind: "PK", fc: 1234.56, gain: -3.333, q: 1.2345 },
        { kind: "LP", fc: 15000.4, gain: 4, q: 0.7071 },
        { kind: "HSC", fc: 9000, gain: 1.25, q: 0.7 },
      ],
    };
    expect(parsePeq(printPeq(curve))).toEqual({
      preamp: -2.7,
      bands: [
        { kind: "PK", fc: 1235, gain: -3.3, q: 1.23 },
        { kind: "LP", fc: 15000, gain: 0, q: 0.71 },
        { kind: "HSC", fc: 9000, gain: 1.3, q: 0.7 },
      ],
    });
  });
});

// An independent evaluation: normalised coefficients and H(e^jw) by complex division.
type C = [number, number];
const mul = (a: C, b: C): C => [a[0] * b[0] - a[1] * b[1], a[0] * b[1] + a[1] * b[0]];
const add = (a: C, b: C): C => [a[0] + b[0], a[1] + b[1]];
function referenceDb(band: EqBand, f: number, fs: number): number {
  const w0 = (2 * Math.PI * band.fc) / fs,
    cs = Math.cos(w0),
    sn = Math.sin(w0);
  const A = 10 ** (band.gain / 40),
    al = sn / (2 * band.q),
    sq = 2 * Math.sqrt(A) * al;
  const table: Record<string, number[]> = {
    PK: [1 + al * A, -2 * cs, 1 - al * A, 1 + al / A, -2 * cs, 1 - al / A],
    LSC: [
      A * (A + 1 - (A - 1) * cs + sq),
      2 * A * (A - 1 - (A + 1) * cs),
      A * (A + 1 - (A - 1) * cs - sq),
      A + 1 + (A - 1) * cs + sq,
      -2 * (A - 1 + (A + 1) * cs),
      A + 1 + (A - 1) * cs - sq,
    ],
    HSC: [
      A * (A + 1 + (A - 1) * cs + sq),
      -2 * A * (A - 1 + (A + 1) * cs),
      A * (A + 1 + (A - 1) * cs - sq),
      A + 1 - (A - 1) * cs + sq,
      2 * (A - 1 - (A + 1) * cs),
      A + 1 - (A - 1) * cs - sq,
    ],
    LP: [(1 - cs) / 2, 1 - cs, (1 - cs) / 2, 1 + al, -2 * cs, 1 - al],
    HP: [(1 + cs) / 2, -(1 + cs), (1 + cs) / 2, 1 + al, -2 * cs, 1 - al],
  };
  const [b0, b1, b2, a0, a1, a2] = table[band.kind]!.map((v, _i, all) => v / all[3]!) as number[];
  const w = (2 * Math.PI * f) / fs;
  const z1: C = [Math.cos(w), -Math.sin(w)];
  const z2 = mul(z1, z1);
  const num = add(add([b0!, 0], mul([b1!, 0], z1)), mul([b2!, 0], z2));
  const den = add(add([a0!, 0], mul([a1!, 0], z1)), mul([a2!, 0], z2));
  const mag = Math.hypot(...num) / Math.hypot(...den);
  return 20 * Math.log10(mag);
}

describe("responses", () => {
  const bands: EqBand[] = [
    { kind: "PK", fc: 1000, gain: 6, q: 1.41 },
    { kind: "PK", fc: 3000, gain: -4.5, q: 0.5 },
    { kind: "LSC", fc: 105, gain: 5.5, q: 0.7 },
    { kind: "HSC", fc: 9000, gain: -3, q: 0.7 },
    { kind: "LP", fc: 15000, gain: 0, q: 0.7071 },
    { kind: "HP", fc: 68, gain: 0, q: 0.71 },
  ];

  it.each(bands.map((b) => [b.kind, b]))(
    "%s matches an independent evaluation on the log grid",
    (_k, band) => {
      for (const fs of [44100, 48000, 96000]) {
        for (const f of logFreqGrid(240)) {
          expect(bandResponseDb(band as EqBand, f, fs)).toBeCloseTo(
            referenceDb(band as EqBand, f, fs),
            6,
          );
        }
      }
    },
  );

  it("meets the filters' defining values", () => {
    expect(bandResponseDb({ kind: "PK", fc: 1000, gain: 6, q: 1.41 }, 1000, 48000)).toBeCloseTo(
      6,
      9,
    );
    expect(bandResponseDb({ kind: "LSC", fc: 200, gain: 6, q: 0.7 }, 200, 48000)).toBeCloseTo(3, 9);
    expect(bandResponseDb({ kind: "HSC", fc: 5000, gain: -4, q: 0.7 }, 5000, 48000)).toBeCloseTo(
      -2,
      9,
    );
    expect(bandResponseDb({ kind: "LSC", fc: 200, gain: 6, q: 0.7 }, 1, 48000)).toBeCloseTo(6, 3);
    expect(bandResponseDb({ kind: "HSC", fc: 5000, gain: -4, q: 0.7 }, 23999, 48000)).toBeCloseTo(
      -4,
      3,
    );
    expect(bandResponseDb({ kind: "LP", fc: 1000, gain: 0, q: 0.7071 }, 1000, 48000)).toBeCloseTo(
      -3.0104,
      3,
    );
    expect(bandResponseDb({ kind: "HP", fc: 1000, gain: 0, q: 0.71 }, 1000, 48000)).toBeCloseTo(
      -2.9748,
      3,
    );
  });

  it("adds the preamp and the bands of a curve", () => {
    const curve = sumCurves(
      { preamp: -2, bands: bands.slice(0, 2) },
      { preamp: 0.5, bands: bands.slice(2) },
    );
    expect(curve.preamp).toBe(-1.5);
    expect(curve.bands).toEqual(bands);
    const f = 2500;
    const expected = -1.5 + bands.reduce((sum, b) => sum + referenceDb(b, f, 44100), 0);
    expect(curveResponseDb(curve, f, 44100)).toBeCloseTo(expected, 9);
    expect(curveResponseDb(curve, f)).toBeCloseTo(
      -1.5 + bands.reduce((s, b) => s + referenceDb(b, f, 48000), 0),
      9,
    );
  });

  it("spaces the grid logarithmically from 20 Hz to exactly 20 kHz", () => {
    const grid = logFreqGrid();
    expect(grid).toHaveLength(240);
    expect(grid[0]).toBe(20);
    expect(grid[1]).toBeCloseTo(20.5865, 3);
    expect(grid[239]).toBe(20000);
    expect(logFreqGrid(2)).toEqual([20, 20000]);
  });
});

describe("the cookbook biquads against the table the C++ tests read", () => {
  interface Row {
    name: string;
    kind: EqBand["kind"];
    fc: number;
    q: number;
    gainDb: number;
    b0: number;
    b1: number;
    b2: number;
    a1: number;
    a2: number;
    atFcDb: number;
    atDcDb: number | null;
    atNyquistDb: number | null;
  }
  const table = biquadTable as { rate: number; cases: Row[] };

  it.each(table.cases.map((c) => [c.name, c] as const))("%s", (_name, c) => {
    const band: EqBand = { kind: c.kind, fc: c.fc, gain: c.gainDb, q: c.q };
    const k = bandCoefficients(band, table.rate)!;
    for (const key of ["b0", "b1", "b2", "a1", "a2"] as const) {
      expect(Math.abs(k[key] - c[key])).toBeLessThan(1e-10 * Math.max(1, Math.abs(c[key])));
    }
    expect(Math.abs(bandResponseDb(band, c.fc, table.rate) - c.atFcDb)).toBeLessThan(2e-3);
    if (c.atDcDb !== null) expect(bandResponseDb(band, 0, table.rate)).toBeCloseTo(c.atDcDb, 6);
    if (c.atNyquistDb !== null) {
      expect(bandResponseDb(band, table.rate / 2, table.rate)).toBeCloseTo(c.atNyquistDb, 6);
    }
  });
});
