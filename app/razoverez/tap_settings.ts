// The page's model of the stream mix: the stored settings, the list of sources that a start
// sends, and whether a start is possible.

export type TapKind = "game" | "chat" | "app" | "desktop" | "tuned";

/** One source of the mix as the page keeps and sends it. */
export interface TapSource {
  kind: TapKind;
  /** Executable name for "game", "chat" and "app"; always empty for "desktop" and "tuned". */
  spec: string;
  gainDb: number;
}

/** The stored stream mix settings. */
export interface TapSettings {
  sources: TapSource[];
  output: string;
  mode: "clean" | "tuned";
  cueLift: number;
  peakShield: boolean;
}

export const tapSettingsKey = "korvane-razoverez";

export const tapKindLabels: Readonly<Record<TapKind, string>> = {
  game: "Game",
  chat: "Voice chat",
  app: "Other app",
  desktop: "Desktop (everything else)",
  tuned: "Tuned mix (Korvane output)",
};

export function defaultTapSettings(): TapSettings {
  return {
    sources: [
      { kind: "game", spec: "", gainDb: 0 },
      { kind: "chat", spec: "", gainDb: -6 },
      { kind: "desktop", spec: "", gainDb: -12 },
    ],
    output: "",
    mode: "clean",
    cueLift: 0,
    peakShield: true,
  };
}

type Obj = Record<string, unknown>;

function isObject(v: unknown): v is Obj {
  return v !== null && typeof v === "object" && !Array.isArray(v);
}

/** Kinds that stand in the stored list ("tuned" only arises in the list that is sent). */
const storedKinds: readonly string[] = ["game", "chat", "app", "desktop"];

function storedSource(v: unknown): TapSource | null {
  if (!isObject(v)) return null;
  const { kind, spec, gainDb } = v;
  if (typeof kind !== "string" || !storedKinds.includes(kind)) return null;
  if (typeof spec !== "string") return null;
  if (typeof gainDb !== "number" || !Number.isFinite(gainDb)) return null;
  return { kind: kind as TapKind, spec, gainDb };
}

/**
 * Each stored field is checked on its own: one that is malformed keeps its default, so a bad
 * stored value can never break the views that read the settings.
 */
function checkedFields(stored: Obj): Partial<TapSettings> {
  const out: Partial<TapSettings> = {};
  if (Array.isArray(stored.sources)) {
    const sources = stored.sources.map(storedSource);
    if (sources.every((s) => s !== null)) out.sources = sources as TapSource[];
  }
  if (typeof stored.output === "string") out.output = stored.output;
  if (stored.mode === "clean" || stored.mode === "tuned") out.mode = stored.mode;
  if (typeof stored.cueLift === "number" && Number.isFinite(stored.cueLift)) {
    out.cueLift = Math.min(100, Math.max(0, Math.round(stored.cueLift)));
  }
  if (typeof stored.peakShield === "boolean") out.peakShield = stored.peakShield;
  return out;
}

function storage(): Storage | null {
  try {
    return typeof localStorage === "undefined" ? null : localStorage;
  } catch {
    return null;
  }
}

/** The defaults, overlaid field by field with the stored object. */
export function readTapSettings(): TapSettings {
  let text: string | null = null;
  try {
    text = storage()?.getItem(tapSettingsKey) ?? null;
  } catch {
    text = null;
  }
  let stored: unknown = {};
  if (text !== null) {
    try {
      stored = JSON.parse(text);
    } catch {
      stored = {};
    }
  }
  return { ...defaultTapSettings(), ...(isObject(stored) ? checkedFields(stored) : {}) };
}

/** Stores the settings and tells the views of this window. */
export function writeTapSettings(settings: TapSettings): void {
  try {
    storage()?.setItem(tapSettingsKey, JSON.stringify(settings));
  } catch {
    // Storage full or unreachable: the views still follow the event below.
  }
  if (typeof window !== "undefined") window.dispatchEvent(new Event(tapSettingsKey));
}

/** The sources that a start sends: in Tuned mode every game source becomes the tuned mix. */
export function tapSourcesToSend(settings: TapSettings): TapSource[] {
  return settings.sources.map((s) =>
    settings.mode === "tuned" && s.kind === "game"
      ? { kind: "tuned", spec: "", gainDb: s.gainDb }
      : s,
  );
}

const needsApp: readonly TapKind[] = ["game", "chat", "app"];

/**
 * What keeps the mix from starting, as the page says it beside its disabled Start: no output,
 * no source, or the first row that captures a program and names none. Empty when it can start.
 */
export function tapStartBlocker(settings: TapSettings): string {
  if (settings.output === "") return "Pick the output the mix plays to first.";
  if (settings.sources.length === 0) return "Add a source first.";
  const rows = tapSourcesToSend(settings);
  const missing = rows.findIndex((s) => needsApp.includes(s.kind) && s.spec === "");
  if (missing < 0) return "";
  const label = tapKindLabels[rows[missing]!.kind] ?? rows[missing]!.kind;
  return `Pick the program of row ${missing + 1} ("${label}") first.`;
}

/** True when an output is chosen and every source that captures an application names one. */
export function canStartTap(settings: TapSettings): boolean {
  return tapStartBlocker(settings) === "";
}
