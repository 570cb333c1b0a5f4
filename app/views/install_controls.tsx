// Controls of the installed application: start with the desktop session, and uninstall.
import { useEffect, useState } from "react";
import { inDesktopShell, invoke } from "../bridge";
import { settle, useAlive } from "./async_view";

export const onlyInstalled = "Available in the installed app.";

export function AutostartToggle() {
  const alive = useAlive();
  const shell = inDesktopShell();
  const [on, setOn] = useState<boolean | null>(null);
  const [message, setMessage] = useState("");
  useEffect(() => {
    if (!shell) return;
    settle(
      () => invoke<boolean>("autostart_get"),
      () => alive.current,
      (v) => setOn(v === true),
      () => setOn(false),
    );
  }, [shell]);
  if (!shell) return <span className="small muted">{onlyInstalled}</span>;
  const toggle = () =>
    settle(
      () => invoke<boolean>("autostart_set", { on: !on }),
      () => alive.current,
      (v) => {
        setOn(v === true);
        setMessage("");
      },
      setMessage,
    );
  return (
    <div className="row">
      <button
        className={on === true ? "toggle on" : "toggle"}
        aria-label="Start when I log in"
        disabled={on === null}
        onClick={toggle}
      />
      <span className="small muted">
        {message !== "" ? message : "Starts Korvane in the tray when you log in."}
      </span>
    </div>
  );
}

export function UninstallButton() {
  const alive = useAlive();
  const [error, setError] = useState("");
  if (!inDesktopShell()) return <span className="small muted">{onlyInstalled}</span>;
  const start = () => {
    if (!window.confirm("Uninstall Korvane? Your presets and settings are kept.")) return;
    settle(
      () => invoke("uninstall_start"),
      () => alive.current,
      () => {},
      setError,
    );
  };
  return (
    <div className="row">
      <button onClick={start}>Uninstall Korvane…</button>
      {error !== "" ? (
        <span className="small error">{error}</span>
      ) : (
        <span className="small muted">Also with korvane --uninstall in a terminal.</span>
      )}
    </div>
  );
}
