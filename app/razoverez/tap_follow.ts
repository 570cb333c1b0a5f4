// The one status poll of the stream mix and the events it follows, shared by every view that shows
// the mix: the first view that follows starts them, the last one that lets go stops them.
import { inDesktopShell, listen } from "../bridge";
import type { RazoveRezStatus } from "../records/tap_records";
import type { AppStore } from "../store/app_store";
import { tapApi } from "./tap_api";
import { readTapSettings, tapSettingsKey } from "./tap_settings";

export const tapPollMs = 1000;

/** Takes one status answer into the store; a status line's pause state comes with it. */
function takeStatus(store: AppStore, status: RazoveRezStatus): void {
  const stats = status.stats;
  store
    .getState()
    .set(stats ? { tapStatus: status, tapPaused: stats.paused } : { tapStatus: status });
}

/** Asks for the status once (after a start or a stop); a failure leaves the last status. */
export function refreshTapStatus(store: AppStore): Promise<void> {
  return tapApi.status().then(
    (status) => {
      if (status !== null) takeStatus(store, status);
    },
    () => {},
  );
}

function startFollowing(store: AppStore): () => void {
  let following = true;
  const onWrite = () => store.getState().set({ tap: readTapSettings() });
  onWrite();
  window.addEventListener(tapSettingsKey, onWrite);
  const timer = setInterval(() => {
    tapApi
      .status()
      .then((status) => {
        // An answer that is no status record is ignored: the last status stays.
        if (following && status !== null) takeStatus(store, status);
      })
      .catch(() => {});
  }, tapPollMs);
  const unlisten = inDesktopShell()
    ? listen("razoverez-paused", (payload) => {
        if (following && typeof payload === "boolean") store.getState().set({ tapPaused: payload });
      })
    : null;
  return () => {
    following = false;
    window.removeEventListener(tapSettingsKey, onWrite);
    clearInterval(timer);
    unlisten?.();
  };
}

const followers = new WeakMap<AppStore, { count: number; stop: () => void }>();

/** Follows the stream mix into the store while at least one caller holds on. Returns the release. */
export function followTap(store: AppStore): () => void {
  const held = followers.get(store);
  if (held) held.count++;
  else followers.set(store, { count: 1, stop: startFollowing(store) });
  let released = false;
  return () => {
    if (released) return;
    released = true;
    const now = followers.get(store);
    if (!now) return;
    now.count--;
    if (now.count === 0) {
      followers.delete(store);
      now.stop();
    }
  };
}
