// The backend's remote-control event for as long as the calling view is mounted.
import { useEffect } from "react";
import { inDesktopShell, listen } from "../bridge";
import { runRemoteCommand } from "../remote/remote_control";

/** Subscribes the main window's page to the backend's remote-control event. */
export function useRemoteControl(): void {
  useEffect(() => {
    if (!inDesktopShell()) return;
    return listen("remote-control", (payload) => {
      if (payload === null || typeof payload !== "object") return;
      const { cmd, arg } = payload as { cmd?: unknown; arg?: unknown };
      if (typeof cmd === "string") runRemoteCommand(cmd, typeof arg === "string" ? arg : "");
    });
  }, []);
}
