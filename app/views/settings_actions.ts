// What the Settings page does apart from drawing: the engine apply, the feed load, and its texts.
import { errorText, invoke } from "../bridge";
import { relayApi } from "../engine/relay_access";
import { appStore, defaultSettings } from "../store/app_store";
import type { AppSettings, HudLayout } from "../store/app_types";
import { validateLibrary, writeFeedLibraries } from "../tuning/tune_library";

export type EnginePatch = Partial<Pick<AppSettings, "shared" | "raw" | "block" | "targetMs">>;

export const engineApplied = "Engine restarted with the new settings.";

/**
 * Stores the patch, then sends the four engine options (those the page was drawn with, overlaid by
 * the patch) to the relay. Answers the engine note: the outcome of the call.
 */
export async function applyEngineSettings(
  patch: EnginePatch,
  drawn: Partial<AppSettings>,
): Promise<string> {
  appStore().getState().setSettings(patch);
  const o = { ...defaultSettings, ...drawn, ...patch };
  try {
    await relayApi.setConfig({
      shared: o.shared,
      raw: o.raw,
      block: o.block,
      targetMs: o.targetMs,
    });
    return engineApplied;
  } catch (reason) {
    return errorText(reason);
  }
}

export const feedReloadMs = 900;

interface FeedItem {
  id?: unknown;
  kind?: unknown;
  content?: unknown;
}

/** The outcome of a feed load: the feed message, and whether the page reloads. */
export interface FeedOutcome {
  message: string;
  stored: boolean;
}

/**
 * Verifies and loads the signed feed in `dir` through the backend, checks every library it carries
 * and, when all pass, replaces the stored feed libraries with them. A rejected library stores
 * nothing.
 */
export async function loadFeedFolder(dir: string): Promise<FeedOutcome> {
  try {
    const feed = await invoke<{ signer?: unknown; items?: unknown }>("load_feed", {
      dir: dir.trim(),
    });
    const items: FeedItem[] = Array.isArray(feed?.items) ? (feed.items as FeedItem[]) : [];
    const kept: unknown[] = [];
    const rejected: string[] = [];
    for (const item of items) {
      if (item === null || typeof item !== "object" || item.kind !== "library") continue;
      const doc: unknown = JSON.parse(String(item.content));
      const check = validateLibrary(doc);
      if (check.library) kept.push(doc);
      else rejected.push(String(item.id) + ": " + check.errors.join(", "));
    }
    if (rejected.length > 0) return { message: "Rejected: " + rejected.join("; "), stored: false };
    writeFeedLibraries(kept);
    return {
      message:
        'Verified (signed by "' +
        String(feed?.signer) +
        '"): ' +
        kept.length +
        " library file(s). Reloading…",
      stored: true,
    };
  } catch (reason) {
    return { message: errorText(reason), stored: false };
  }
}

/** A number in its shortest decimal form, with the minus sign U+2212 where it has one. */
function shortest(v: number): string {
  return String(Math.abs(v));
}

/** The ear balance's label: "Centred", "Left −3 dB", "Right −1.5 dB". */
export function balanceLabel(balanceDb: number): string {
  if (!Number.isFinite(balanceDb) || balanceDb === 0) return "Centred";
  return (balanceDb > 0 ? "Left \u2212" : "Right \u2212") + shortest(balanceDb) + " dB";
}

export const blockSizes = [32, 64, 128, 256] as const;
export const safetyMargins = [1.5, 2.5, 5, 10] as const;

export function blockLabel(block: number): string {
  return block + " samples (" + (block / 48).toFixed(2) + " ms at 48 kHz)";
}

/** The Live Tune address for streaming software. */
export function overlayUrl(layout: string, opacity: number): string {
  return "http://127.0.0.1:47800/overlay?layout=" + layout + "&bg=" + opacity;
}

/** The browser source's size for a layout. */
export function overlaySize(layout: string): string {
  if (layout === "bar") return "560 × 56";
  if (layout === "corner") return "250 × 120";
  return "300 × 150";
}

export const hudLayouts: readonly { value: HudLayout; label: string }[] = [
  { value: "card", label: "Card" },
  { value: "bar", label: "Compact Bar" },
  { value: "corner", label: "Corner Card" },
];
