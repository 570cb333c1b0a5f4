// The hook that gives a view the stream mix settings, its status (polled once a second) and
// its pause state.
import { useCallback, useEffect, useState } from "react";
import { inDesktopShell, listen } from "../bridge";
import { idleTapStatus, tapApi, type RazoveRezStatus } from "./tap_api";
import {
  readTapSettings,
  tapSettingsKey,
  writeTapSettings,
  type TapSettings,
} from "./tap_settings";

export const tapPollMs = 1000;

export interface RazoveRezHook {
  cfg: TapSettings;
  status: RazoveRezStatus;
  paused: boolean;
  setPaused(paused: boolean): void;
  update(fields: Partial<TapSettings>): TapSettings;
}

export function useRazoveRez(): RazoveRezHook {
  const [cfg, setCfg] = useState<TapSettings>(readTapSettings);
  const [status, setStatus] = useState<RazoveRezStatus>(idleTapStatus);
  const [paused, setPaused] = useState(false);

  useEffect(() => {
    let mounted = true;
    const onWrite = () => setCfg(readTapSettings());
    window.addEventListener(tapSettingsKey, onWrite);
    const timer = setInterval(() => {
      tapApi
        .status()
        .then((next) => {
          // An answer that is no status record (a backend of another version) is ignored, so
          // the always-mounted dock menu keeps the last status instead of failing.
          if (!mounted || next === null || typeof next !== "object") return;
          setStatus(next);
          const stats = next?.stats;
          if (stats && typeof stats.paused === "boolean") setPaused(stats.paused);
        })
        .catch(() => {});
    }, tapPollMs);
    const unlisten = inDesktopShell()
      ? listen("razoverez-paused", (payload) => {
          if (mounted && typeof payload === "boolean") setPaused(payload);
        })
      : null;
    return () => {
      mounted = false;
      window.removeEventListener(tapSettingsKey, onWrite);
      clearInterval(timer);
      unlisten?.();
    };
  }, []);

  const update = useCallback((fields: Partial<TapSettings>): TapSettings => {
    const merged = { ...readTapSettings(), ...fields };
    writeTapSettings(merged);
    setCfg(merged);
    return merged;
  }, []);

  return { cfg, status, paused, setPaused, update };
}
