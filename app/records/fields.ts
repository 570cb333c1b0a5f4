// The field readers the record readers share: each takes an outside value and gives it the type
// it must have, or the fallback.

export type Obj = Record<string, unknown>;

export function isObject(v: unknown): v is Obj {
  return v !== null && typeof v === "object" && !Array.isArray(v);
}

export function text(v: unknown, fallback = ""): string {
  return typeof v === "string" ? v : fallback;
}

/** A finite number, or the fallback (undefined: the field is left out). */
export function finite<F extends number | undefined>(v: unknown, fallback: F): number | F {
  return typeof v === "number" && Number.isFinite(v) ? v : fallback;
}

/** A level in dB: -Infinity (silence) is a level as well. */
export function level(v: unknown, fallback = -Infinity): number {
  return typeof v === "number" && !Number.isNaN(v) ? v : fallback;
}
