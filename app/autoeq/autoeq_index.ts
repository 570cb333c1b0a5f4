// The embedded index of AutoEq headphone profiles, its search and the Smart Pick ranking of
// measurement sources.

/** One profile of the index; `r` (the measurement rig) only where the profile names one. */
export interface AutoEqEntry {
  n: string;
  p: string;
  s: string;
  r?: string;
  t: string;
}

/** A Smart Pick row: the preferred entry of one model and how many others it stands for. */
export type PickedEntry = AutoEqEntry & { more: number };

export type AutoEqType = "all" | "over-ear" | "in-ear" | "earbud";

export const indexAssetPath = "/autoeq-index.json";
/** The build step that puts the shipped index (public/) into the built page. */
export const indexBuildCommand = "npm run build in app/";
export const searchLimit = 300;

/** Measurement sources, most trusted first; every name is a source of the index. */
export const smartPickSources: readonly string[] = [
  "oratory1990",
  "crinacle",
  "Rtings",
  "Innerfidelity",
  "HypetheSonics",
  "Headphone.com Legacy",
  "Super Review",
  "Kuulokenurkka",
  "ToneDeafMonk",
];

let pending: Promise<AutoEqEntry[]> | null = null;

async function requestIndex(): Promise<AutoEqEntry[]> {
  const reply = await fetch(indexAssetPath);
  if (!reply.ok) throw "AutoEq index missing; run " + indexBuildCommand;
  const text = await reply.text();
  try {
    const parsed: unknown = JSON.parse(text);
    if (!Array.isArray(parsed)) throw new Error("the index is not a list");
    return parsed as AutoEqEntry[];
  } catch (e) {
    throw e instanceof Error ? e.message : String(e);
  }
}

/** The index, requested once per page load (a failure stays a failure until a reload). */
export function loadAutoEqIndex(): Promise<AutoEqEntry[]> {
  if (!pending) pending = requestIndex();
  return pending;
}

/** Forgets the loaded index (tests). */
export function forgetAutoEqIndex(): void {
  pending = null;
}

/** Entries of the type whose name and source hold every term of the query, in index order. */
export function searchAutoEq(
  index: readonly AutoEqEntry[],
  query: string,
  type: AutoEqType | string = "all",
  limit = searchLimit,
): AutoEqEntry[] {
  const terms = query
    .toLowerCase()
    .split(/\s+/)
    .filter((t) => t !== "");
  const out: AutoEqEntry[] = [];
  for (const entry of index) {
    if (out.length >= limit) break;
    if (type !== "all" && entry.t !== type) continue;
    const text = (entry.n + " " + entry.s).toLowerCase();
    if (terms.every((t) => text.includes(t))) out.push(entry);
  }
  return out;
}

/** 0..8 by the first preferred name that the source begins with (ignoring case), else 99. */
export function sourceRank(source: string): number {
  const s = source.toLowerCase();
  const at = smartPickSources.findIndex((name) => s.startsWith(name.toLowerCase()));
  return at < 0 ? 99 : at;
}

/** One row per model (names equal ignoring case): its best-ranked entry, first on ties. */
export function smartPick(entries: readonly AutoEqEntry[]): PickedEntry[] {
  const groups = new Map<string, AutoEqEntry[]>();
  for (const entry of entries) {
    const key = entry.n.toLowerCase();
    const group = groups.get(key);
    if (group) group.push(entry);
    else groups.set(key, [entry]);
  }
  const rows: PickedEntry[] = [];
  for (const group of groups.values()) {
    let best = group[0]!;
    for (const entry of group) if (sourceRank(entry.s) < sourceRank(best.s)) best = entry;
    rows.push({ ...best, more: group.length - 1 });
  }
  return rows;
}
