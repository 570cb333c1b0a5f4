// The main window's title bar with the row of tabs and status pills below it.
import { version } from "../package.json";
import { dragRegionAttribute, inDesktopShell, invoke } from "../bridge";
import type { RelayStatus } from "../records/relay_records";
import { appStore, useAppStore } from "../store/app_store";
import type { Tab } from "../store/app_types";
import { WindowControls } from "./window_controls";

/** The version shown in the title bar: the page's package version. */
export const pageVersion: string = version;

/** The tabs in order (value, label). */
export const tabList: readonly { value: Tab; label: string }[] = [
  { value: "tune", label: "Tune" },
  { value: "autoeq", label: "AutoEQ" },
  { value: "setup", label: "Setup" },
  { value: "settings", label: "Settings" },
];

/** Tab buttons shown only while their page is shown. */
const extraTabs: Readonly<Record<string, string>> = { stream: "RazoveRez", help: "Help" };

export const dragRegion = { [dragRegionAttribute]: "" };

export interface EnginePill {
  state: "ok" | "warn" | "bad";
  text: string;
  title: string;
}

/** The engine pill for the last status (or none) and the last relay error. */
export function enginePill(status: RelayStatus | null, relayError: string): EnginePill {
  const held = status !== null && typeof status === "object";
  let state: EnginePill["state"];
  let text: string;
  if (typeof relayError === "string" && relayError !== "") {
    [state, text] = ["bad", "Engine offline"];
  } else if (!held) {
    [state, text] = ["warn", "Connecting"];
  } else if (status.state === "running") {
    const receiving =
      status.stats !== null && typeof status.stats === "object" && status.stats.receiving === true;
    [state, text] = ["ok", receiving ? "Engine · live" : "Engine · idle"];
  } else if (status.state === "off") {
    [state, text] = ["warn", "Engine · off"];
  } else if (status.state === "error") {
    [state, text] = ["bad", "Engine · stopped"];
  } else if (status.state === "waiting") {
    [state, text] = ["warn", "Engine · waiting"];
  } else {
    [state, text] = ["warn", "Engine · starting"];
  }
  let title = "Audio engine status";
  if (held && typeof status.message === "string" && status.message !== "") title = status.message;
  else if (typeof relayError === "string" && relayError !== "") title = relayError;
  return { state, text: text + " · Lib OK", title };
}

function toggleOverlay(): void {
  if (!inDesktopShell()) {
    appStore()
      .getState()
      .set({ hudOn: !(appStore().getState().hudOn === true) });
    return;
  }
  invoke("toggle_hud").then(
    (shown) => {
      if (typeof shown === "boolean") appStore().getState().set({ hudOn: shown });
    },
    () => {},
  );
}

function Tabs() {
  const tab = useAppStore((s) => s.tab);
  const set = useAppStore((s) => s.set);
  const extra = Object.prototype.hasOwnProperty.call(extraTabs, tab) ? extraTabs[tab] : undefined;
  return (
    <nav className="tabs">
      {tabList.map((t) => (
        <button
          key={t.value}
          className={t.value === tab ? "on" : undefined}
          onClick={() => set({ tab: t.value })}
        >
          {t.label}
        </button>
      ))}
      {extra ? <button className="on">{extra}</button> : null}
    </nav>
  );
}

function Pills() {
  const status = useAppStore((s) => s.status);
  const relayError = useAppStore((s) => s.relayError);
  const hudOn = useAppStore((s) => s.hudOn);
  const consoleMode = useAppStore((s) => s.consoleMode) === true;
  const set = useAppStore((s) => s.set);
  const pill = enginePill(status, relayError);
  const chooseSource = (console: boolean) => set({ consoleMode: console, tab: "setup" });
  return (
    <div className="pills">
      <span
        className={"pill " + pill.state}
        title={pill.title}
        onClick={pill.state === "bad" ? () => set({ tab: "setup" }) : undefined}
      >
        <span className="dot" />
        {pill.text}
      </span>
      {status !== null && status.safe === true ? (
        <span className="pill warn" title="Audio Safe Mode is on (Settings)">
          <span className="dot" />
          Safe Mode
        </span>
      ) : null}
      <button
        className={hudOn === true ? "pill btn ok" : "pill btn"}
        title="Show or hide the in-game Live Tune overlay"
        onClick={toggleOverlay}
      >
        <span className="dot" />
        Overlay
      </button>
      <div className="seg mode" title="Where the game sound comes from">
        <button className={consoleMode ? undefined : "on"} onClick={() => chooseSource(false)}>
          PC
        </button>
        <button className={consoleMode ? "on" : undefined} onClick={() => chooseSource(true)}>
          Console
        </button>
      </div>
    </div>
  );
}

export function TopBar() {
  const set = useAppStore((s) => s.set);
  const openHelp = () => set({ tab: "help" });
  return (
    <header className="topbar">
      <div className="titlebar" {...dragRegion}>
        <div className="brand" {...dragRegion}>
          <img src="/logo.svg" alt="" />
          Korvane <span className="ver">v{pageVersion}</span>
        </div>
        <div className="grow" {...dragRegion} />
        <button className="gold sm" onClick={openHelp}>
          ▶ Help &amp; Guides
        </button>
        <button className="icon-btn" aria-label="About Korvane" onClick={openHelp}>
          ⓘ
        </button>
        <WindowControls />
      </div>
      <div className="tabrow">
        <Tabs />
        <Pills />
      </div>
    </header>
  );
}
