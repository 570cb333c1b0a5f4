// The device lists of the views follow devices that come and go while Korvane runs.
import { useEffect, useRef } from "react";
import type { RelayStatus } from "../records/relay_records";
import { useAppStore } from "../store/app_store";
import { statsOf } from "./status_bar";

/**
 * Whether the relay's engine run changed between two statuses: another state, source or output,
 * or a run that started again (its statistics start without seconds, then count from 1). The
 * relay starts a new run whenever a device is added or removed, so this is the moment a device
 * list may have changed.
 */
export function engineRunChanged(before: RelayStatus | null, now: RelayStatus | null): boolean {
  if (before === null || now === null || typeof before !== "object" || typeof now !== "object")
    return false;
  if (before.state !== now.state) return true;
  const a = statsOf(before);
  const b = statsOf(now);
  if (a.source !== b.source || a.output !== b.output) return true;
  if (typeof a.seconds !== "number") return false;
  return typeof b.seconds !== "number" || b.seconds < a.seconds;
}

/** Calls the latest `reload` whenever the relay's engine run changes (see engineRunChanged). */
export function useReloadOnEngineChange(reload: () => void): void {
  const status = useAppStore((s) => s.status);
  const last = useRef<RelayStatus | null>(status);
  const latest = useRef(reload);
  latest.current = reload;
  useEffect(() => {
    const before = last.current;
    last.current = status;
    if (engineRunChanged(before, status)) latest.current();
  }, [status]);
}
