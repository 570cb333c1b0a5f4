// Equaliser curves, the ParametricEQ text as the page reads and writes it, and the magnitude
// responses that the graphs and the preamp rule evaluate.

export type EqKind = "PK" | "LSC" | "HSC" | "LP" | "HP";

export const eqKinds: readonly EqKind[] = ["PK", "LSC", "HSC", "LP", "HP"];

export interface EqBand {
  kind: EqKind;
  /** Centre or corner frequency in Hz. */
  fc: number;
  /** Gain in dB; carried by LP and HP bands but not used by them. */
  gain: number;
  q: number;
}

export interface EqCurve {
  preamp: number;
  bands: EqBand[];
}

/** The one flat curve: no preamp, no bands. */
export const flatCurve: EqCurve = Object.freeze({
  preamp: 0,
  bands: Object.freeze([]) as unknown as EqBand[],
}) as EqCurve;

/** Filter type words of the text (upper case) and the band kind each one reads as. */
export const peqTypeWords: Readonly<Record<string, EqKind>> = {
  PK: "PK",
  PEQ: "PK",
  PEAK: "PK",
  LS: "LSC",
  LSC: "LSC",
  LSQ: "LSC",
  HS: "HSC",
  HSC: "HSC",
  HSQ: "HSC",
  LP: "LP",
  LPQ: "LP",
  HP: "HP",
  HPQ: "HP",
};

// Leading whitespace includes the byte-order mark (String.prototype.trim strips U+FEFF).
const preampLine = /^Preamp:\s*(-?[\d.]+)\s*dB/i;
const filterLine =
  /^Filter\s*\d*:\s*ON\s+(\w+)\s+Fc\s+([\d.]+)\s*Hz(?:\s+Gain\s+(-?[\d.]+)\s*dB)?(?:\s+Q\s+([\d.]+))?/i;
const filterNumber = /^Filter\s*(\d*)/i;
const leadingDecimal = /^-?\d*(?:\.\d*)?/;

/** The longest leading decimal number of a value's characters; NaN when it holds no digit. */
function readValue(text: string): number {
  const m = leadingDecimal.exec(text);
  const s = m ? m[0] : "";
  return /\d/.test(s) ? Number.parseFloat(s) : Number.NaN;
}

/** Reads ParametricEQ text; never fails, unreadable lines are skipped. */
export function parsePeq(text: string): EqCurve {
  return readPeq(text).curve;
}

/**
 * The name each band of `parsePeq` has in its text: the line's own "Filter N", or "Filter"
 * followed by the band's place when the line carries no number.
 */
export function peqBandNames(text: string): string[] {
  return readPeq(text).names;
}

function readPeq(text: string): { curve: EqCurve; names: string[] } {
  let preamp = 0;
  const bands: EqBand[] = [];
  const names: string[] = [];
  for (const raw of text.split("\n")) {
    const line = (raw.endsWith("\r") ? raw.slice(0, -1) : raw).trim();
    const p = preampLine.exec(line);
    if (p) {
      const v = readValue(p[1] ?? "");
      if (Number.isFinite(v)) preamp += v;
      continue;
    }
    const f = filterLine.exec(line);
    if (!f) continue;
    const kind = peqTypeWords[(f[1] ?? "").toUpperCase()];
    if (!kind) continue;
    bands.push({
      kind,
      fc: readValue(f[2] ?? ""),
      gain: f[3] !== undefined ? readValue(f[3]) : 0,
      q: f[4] !== undefined ? readValue(f[4]) : 0.7071,
    });
    const number = filterNumber.exec(line)?.[1] ?? "";
    names.push("Filter " + (number !== "" ? number : String(bands.length)));
  }
  return { curve: { preamp, bands }, names };
}

/** Writes a curve as ParametricEQ text, every line ended by a line feed. */
export function printPeq(curve: EqCurve): string {
  let out = `Preamp: ${curve.preamp.toFixed(1)} dB\n`;
  curve.bands.forEach((b, i) => {
    out += `Filter ${i + 1}: ON ${b.kind} Fc ${Math.round(b.fc)} Hz`;
    if (b.kind === "PK" || b.kind === "LSC" || b.kind === "HSC")
      out += ` Gain ${b.gain.toFixed(1)} dB`;
    out += ` Q ${b.q.toFixed(2)}\n`;
  });
  return out;
}

/** Sums preamps and chains the bands of the curves in order. */
export function sumCurves(...curves: EqCurve[]): EqCurve {
  let preamp = 0;
  const bands: EqBand[] = [];
  for (const c of curves) {
    preamp += c.preamp;
    bands.push(...c.bands);
  }
  return { preamp, bands };
}

/** A biquad's coefficients, normalised so that a0 is 1. */
export interface BiquadCoefficients {
  b0: number;
  b1: number;
  b2: number;
  a1: number;
  a2: number;
}

/** The cookbook biquad of one band at sample rate fs; null for a kind of no filter. */
export function bandCoefficients(band: EqBand, fs: number): BiquadCoefficients | null {
  const w0 = (2 * Math.PI * band.fc) / fs;
  const c = Math.cos(w0);
  const alpha = Math.sin(w0) / (2 * band.q);
  const A = Math.pow(10, band.gain / 40);
  const s = 2 * Math.sqrt(A) * alpha;
  let b0: number, b1: number, b2: number, a0: number, a1: number, a2: number;
  switch (band.kind) {
    case "PK":
      b0 = 1 + alpha * A;
      b1 = -2 * c;
      b2 = 1 - alpha * A;
      a0 = 1 + alpha / A;
      a1 = -2 * c;
      a2 = 1 - alpha / A;
      break;
    case "LSC":
      b0 = A * (A + 1 - (A - 1) * c + s);
      b1 = 2 * A * (A - 1 - (A + 1) * c);
      b2 = A * (A + 1 - (A - 1) * c - s);
      a0 = A + 1 + (A - 1) * c + s;
      a1 = -2 * (A - 1 + (A + 1) * c);
      a2 = A + 1 + (A - 1) * c - s;
      break;
    case "HSC":
      b0 = A * (A + 1 + (A - 1) * c + s);
      b1 = -2 * A * (A - 1 + (A + 1) * c);
      b2 = A * (A + 1 + (A - 1) * c - s);
      a0 = A + 1 - (A - 1) * c + s;
      a1 = 2 * (A - 1 - (A + 1) * c);
      a2 = A + 1 - (A - 1) * c - s;
      break;
    case "LP":
      b0 = (1 - c) / 2;
      b1 = 1 - c;
      b2 = (1 - c) / 2;
      a0 = 1 + alpha;
      a1 = -2 * c;
      a2 = 1 - alpha;
      break;
    case "HP":
      b0 = (1 + c) / 2;
      b1 = -(1 + c);
      b2 = (1 + c) / 2;
      a0 = 1 + alpha;
      a1 = -2 * c;
      a2 = 1 - alpha;
      break;
    default:
      return null;
  }
  return { b0: b0 / a0, b1: b1 / a0, b2: b2 / a0, a1: a1 / a0, a2: a2 / a0 };
}

/** Magnitude response in dB of one cookbook biquad band at frequency f for sample rate fs. */
export function bandResponseDb(band: EqBand, f: number, fs: number): number {
  const k = bandCoefficients(band, fs);
  if (k === null) return Number.NaN;
  const { b0, b1, b2, a1, a2 } = k;
  const a0 = 1;
  const w = (2 * Math.PI * f) / fs;
  const cw = Math.cos(w),
    c2w = Math.cos(2 * w),
    sw = Math.sin(w),
    s2w = Math.sin(2 * w);
  const nr = b0 + b1 * cw + b2 * c2w,
    ni = -(b1 * sw + b2 * s2w);
  const dr = a0 + a1 * cw + a2 * c2w,
    di = -(a1 * sw + a2 * s2w);
  return 10 * Math.log10((nr * nr + ni * ni) / (dr * dr + di * di));
}

/** Preamp plus the responses of all bands, in dB. */
export function curveResponseDb(curve: EqCurve, f: number, fs = 48000): number {
  let db = curve.preamp;
  for (const b of curve.bands) db += bandResponseDb(b, f, fs);
  return db;
}

/** n frequencies from 20 Hz to 20 kHz, evenly spaced on a logarithmic axis. */
export function logFreqGrid(n = 240): number[] {
  const out: number[] = [];
  for (let i = 0; i < n; i++) out.push(20 * Math.pow(1000, i / (n - 1)));
  return out;
}

/**
 * True when the relay would accept the band as the page writes it: one of the five kinds,
 * finite numbers, a frequency that rounds to 1 Hz or more and a Q that does not print as 0.
 */
export function isUsableBand(band: unknown): band is EqBand {
  if (band === null || typeof band !== "object") return false;
  const b = band as EqBand;
  return (
    eqKinds.includes(b.kind) &&
    typeof b.fc === "number" &&
    typeof b.gain === "number" &&
    typeof b.q === "number" &&
    Number.isFinite(b.fc) &&
    Number.isFinite(b.gain) &&
    Number.isFinite(b.q) &&
    Math.round(b.fc) >= 1 &&
    b.q >= 0.005
  );
}
