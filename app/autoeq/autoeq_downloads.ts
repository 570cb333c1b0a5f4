// Downloads of a profile's two files from the AutoEq project's published results, through a
// bounded cache in local storage, and the reading of its measurement table.
import { parsePeq } from "../tuning/eq_curves";
import type { AutoEqEntry } from "./autoeq_index";

/** The AutoEq results folder as the repository host serves raw files. */
export const autoEqBaseUrl =
  "https://raw.githubusercontent.com/jaakkopasanen/AutoEq/master/results/";

export const peqSuffix = " ParametricEQ.txt";
export const csvSuffix = ".csv";

export const cachePrefix = "aeq:";
/** Key of the list of cached addresses, oldest first. */
export const cacheOrderKey = "aeq-order";
/** Downloads kept: a profile is two files, so this holds the last 20 profiles. */
export const cacheLimit = 40;

/** The measurement table as read: one element per data row. */
export interface AutoEqCurves {
  freq: number[];
  raw: number[];
  target: number[];
}

/** Percent-encodes every character outside the given set, as UTF-8 bytes in upper-case hex. */
function encodeExcept(text: string, keep: RegExp): string {
  let out = "";
  for (const ch of text) {
    if (keep.test(ch)) out += ch;
    else
      for (const byte of new TextEncoder().encode(ch))
        out += "%" + byte.toString(16).toUpperCase().padStart(2, "0");
  }
  return out;
}

/**
 * The index path as an address path. Its percent escapes stay; "#" and "?" (which the index
 * format leaves as they are) are escaped too, since they would otherwise end the path.
 */
function addressPath(p: string): string {
  const path = p.startsWith("./") ? p.slice(2) : p;
  return path.replace(/[#?]/g, (c) => (c === "#" ? "%23" : "%3F"));
}

function decodePart(segment: string): string {
  try {
    return decodeURIComponent(segment);
  } catch {
    return segment;
  }
}

/** The download address of one file of the profile. */
export function autoEqFileUrl(entry: AutoEqEntry, suffix: string): string {
  const path = addressPath(entry.p);
  const segments = (entry.p.startsWith("./") ? entry.p.slice(2) : entry.p).split("/");
  const name = decodePart(segments[segments.length - 1] ?? "") + suffix;
  return autoEqBaseUrl + path + "/" + encodeExcept(name, /[A-Za-z0-9\-_.!~*'()]/);
}

function storage(): Storage | null {
  try {
    return typeof localStorage === "undefined" ? null : localStorage;
  } catch {
    return null;
  }
}

function readOrder(store: Storage): string[] {
  try {
    const list: unknown = JSON.parse(store.getItem(cacheOrderKey) ?? "[]");
    return Array.isArray(list) ? list.filter((a): a is string => typeof a === "string") : [];
  } catch {
    return [];
  }
}

/**
 * Stores a download, dropping the oldest ones beyond the limit, and more of them when the
 * storage is full, so that the cache never crowds out the settings store's own writes.
 */
function remember(address: string, text: string): void {
  const store = storage();
  if (!store) return;
  const order = readOrder(store).filter((a) => a !== address);
  order.push(address);
  while (order.length > cacheLimit) store.removeItem(cachePrefix + order.shift()!);
  for (;;) {
    try {
      store.setItem(cachePrefix + address, text);
      store.setItem(cacheOrderKey, JSON.stringify(order));
      return;
    } catch {
      const oldest = order.length > 1 ? order.shift()! : null;
      if (oldest === null) {
        store.removeItem(cachePrefix + address);
        store.setItem(cacheOrderKey, JSON.stringify([]));
        return;
      }
      store.removeItem(cachePrefix + oldest);
    }
  }
}

function cached(address: string): string | null {
  try {
    const text = storage()?.getItem(cachePrefix + address) ?? null;
    return text === "" ? null : text;
  } catch {
    return null;
  }
}

/** A download that did not reach the server at all (no connection, a name that does not resolve). */
export class NoConnection extends Error {
  constructor(message: string) {
    super(message);
    this.name = "NoConnection";
  }
}

/**
 * The text at the address, from the cache or the network. `valid` decides whether a download
 * is what was asked for before it is stored (an error page is returned but never cached).
 */
export async function fetchCached(
  address: string,
  valid: (text: string) => boolean = () => true,
): Promise<string> {
  const hit = cached(address);
  if (hit !== null) return hit;
  let reply: Response;
  try {
    reply = await fetch(address);
  } catch (e) {
    throw new NoConnection(e instanceof Error ? e.message : String(e));
  }
  if (reply.status < 200 || reply.status > 299) throw "download failed (" + reply.status + ")";
  const text = await reply.text();
  if (valid(text)) remember(address, text);
  return text;
}

function looksLikePeq(text: string): boolean {
  return parsePeq(text).bands.length > 0;
}

function looksLikeTable(text: string): boolean {
  const curves = readCsvCurves(text);
  return curves.freq.length > 0 && curves.freq.every((f) => Number.isFinite(f));
}

export function fetchPeqText(entry: AutoEqEntry): Promise<string> {
  return fetchCached(autoEqFileUrl(entry, peqSuffix), looksLikePeq);
}

export async function fetchCsvCurves(entry: AutoEqEntry): Promise<AutoEqCurves> {
  return readCsvCurves(await fetchCached(autoEqFileUrl(entry, csvSuffix), looksLikeTable));
}

function cell(text: string | undefined): number {
  if (text === undefined) return Number.NaN;
  const t = text.trim();
  return t === "" ? 0 : Number(t);
}

/**
 * Reads the frequency, raw and target columns by their header names. A table without a target
 * column gives NaN targets; one without a frequency or raw column gives no points.
 */
export function readCsvCurves(text: string): AutoEqCurves {
  const lines = text.trim().split(/\r?\n/);
  const header = (lines[0] ?? "").split(",");
  const fi = header.indexOf("frequency");
  const ri = header.indexOf("raw");
  const ti = header.indexOf("target");
  const curves: AutoEqCurves = { freq: [], raw: [], target: [] };
  if (fi < 0 || ri < 0) return curves;
  for (const line of lines.slice(1)) {
    if (line.trim() === "") continue;
    const cells = line.split(",");
    curves.freq.push(cell(cells[fi]));
    curves.raw.push(cell(cells[ri]));
    curves.target.push(ti < 0 ? Number.NaN : cell(cells[ti]));
  }
  return curves;
}

/** Linear interpolation of an ascending curve onto an ascending grid, ends held. */
export function interpolateOnGrid(
  freq: readonly number[],
  values: readonly number[],
  grid: readonly number[],
): number[] {
  const n = Math.min(freq.length, values.length);
  if (n === 0) return grid.map(() => Number.NaN);
  if (n === 1) return grid.map(() => values[0]!);
  let k = 0;
  return grid.map((g) => {
    while (k < n - 2 && freq[k + 1]! < g) k++;
    const x0 = freq[k]!;
    const x1 = freq[k + 1]!;
    const w = x1 > x0 ? Math.min(1, Math.max(0, (g - x0) / (x1 - x0))) : 0;
    return values[k]! + (values[k + 1]! - values[k]!) * w;
  });
}
