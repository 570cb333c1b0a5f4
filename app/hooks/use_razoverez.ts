// The hook that gives a view the stream mix from the store: its settings, its status (one poll a
// second for all views together) and its pause state.
import { useCallback, useEffect } from "react";
import type { RazoveRezStatus } from "../records/tap_records";
import { followTap } from "../razoverez/tap_follow";
import type { TapSettings } from "../razoverez/tap_settings";
import { appStore, useAppStore } from "../store/app_store";

export interface RazoveRezHook {
  cfg: TapSettings;
  status: RazoveRezStatus;
  paused: boolean;
  setPaused(paused: boolean): void;
  update(fields: Partial<TapSettings>): TapSettings;
}

export function useRazoveRez(): RazoveRezHook {
  const cfg = useAppStore((s) => s.tap);
  const status = useAppStore((s) => s.tapStatus);
  const paused = useAppStore((s) => s.tapPaused);
  const updateTap = useAppStore((s) => s.updateTap);

  useEffect(() => followTap(appStore()), []);

  const setPaused = useCallback(
    (next: boolean) => appStore().getState().set({ tapPaused: next }),
    [],
  );
  return { cfg, status, paused, setPaused, update: updateTap };
}
