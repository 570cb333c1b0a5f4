// The Settings page: engine options, listening, library feeds, the Live Tune overlay and the app.
import { useState } from "react";
import { inDesktopShell } from "../bridge";
import { relayApi } from "../engine/relay_access";
import { defaultSettings, stateKey, useAppStore } from "../store/app_store";
import { readFeedLibraries, writeFeedLibraries } from "../tuning/tune_library";
import { useAlive } from "./async_view";
import { AutostartToggle, UninstallButton } from "./install_controls";
import {
  applyEngineSettings,
  balanceLabel,
  blockLabel,
  blockSizes,
  feedReloadMs,
  hudLayouts,
  loadFeedFolder,
  overlaySize,
  overlayUrl,
  safetyMargins,
  type EnginePatch,
} from "./settings_actions";
import { tipsHiddenKey } from "./tips_bar";
import { WindowsVolume } from "./setup_page";

export const exclusiveQuestion =
  "Lowest latency locks your headphones for Korvane alone: no other app (browser, Discord, the game itself) can play on them while Korvane runs. Korvane never does this to the system default output. Turn it on?";

function reloadPage(): void {
  window.location.reload();
}

function finite(v: unknown, fallback: number): number {
  return typeof v === "number" && Number.isFinite(v) ? v : fallback;
}

function Engine(props: { onNote(note: string): void }) {
  const alive = useAlive();
  const stored = useAppStore((s) => s.settings);
  const status = useAppStore((s) => s.status);
  const settings = { ...defaultSettings, ...stored };
  const apply = (patch: EnginePatch) => {
    void applyEngineSettings(patch, settings).then((note) => {
      if (alive.current) props.onNote(note);
    });
  };
  const exclusive = () => {
    if (settings.shared === true && !window.confirm(exclusiveQuestion)) return;
    apply({ shared: false });
  };
  const modeNote = status?.stats?.modeNote;
  const safe = status?.safe === true;
  return (
    <div className="panel">
      <h2>Engine</h2>
      <div className="form">
        <span>Output mode</span>
        <div className="seg">
          <button
            className={settings.shared ? "on" : undefined}
            onClick={() => apply({ shared: true })}
          >
            Shared (recommended)
          </button>
          <button className={settings.shared ? undefined : "on"} onClick={exclusive}>
            Lowest latency (locks the device)
          </button>
        </div>
        <span />
        <span className="small muted">
          {typeof modeNote === "string" && modeNote !== ""
            ? modeNote
            : settings.shared
              ? "Other apps can keep playing on your headphones. Adds a few milliseconds."
              : "Saves a few milliseconds; other apps can't use your headphones while Korvane runs."}
        </span>
        <span>Block size</span>
        <select
          aria-label="Block size"
          value={String(settings.block)}
          onChange={(e) => apply({ block: Number(e.target.value) })}
        >
          {blockSizes.map((b) => (
            <option key={b} value={String(b)}>
              {blockLabel(b)}
            </option>
          ))}
        </select>
        <span>Safety margin</span>
        <select
          aria-label="Safety margin"
          value={String(settings.targetMs)}
          onChange={(e) => apply({ targetMs: Number(e.target.value) })}
        >
          {safetyMargins.map((m) => (
            <option key={m} value={String(m)}>
              {m + " ms"}
            </option>
          ))}
        </select>
        <span>RAW mode</span>
        <div className="row">
          <button
            className={settings.raw ? "toggle on" : "toggle"}
            aria-label="RAW mode"
            onClick={() => apply({ raw: !settings.raw })}
          />
          <span className="small muted">
            Skips the headphones' own effects (sound-card "enhancements") for Korvane's sound, where
            the driver allows it.
            {settings.raw && status?.stats?.raw === false
              ? " This device does not offer RAW mode."
              : ""}
          </span>
        </div>
        <span>System volume</span>
        <div className="row">
          <WindowsVolume />
        </div>
        <span>Audio Safe Mode</span>
        <div className="row">
          <button
            className={safe ? "toggle on" : "toggle"}
            aria-label="Audio Safe Mode"
            onClick={() => {
              relayApi.setConfig({ safe: !safe }).catch(() => {});
            }}
          />
          <span className="small muted">
            Shared output with a 10 ms margin. Turns on by itself after repeated dropouts.
          </span>
        </div>
      </div>
    </div>
  );
}

function Listening() {
  const balanceDb = finite(
    useAppStore((s) => s.balanceDb),
    0,
  );
  const hrirDir = useAppStore((s) => s.settings?.hrirDir);
  const set = useAppStore((s) => s.set);
  const setSettings = useAppStore((s) => s.setSettings);
  const [draft, setDraft] = useState(typeof hrirDir === "string" ? hrirDir : "");
  return (
    <div className="panel">
      <h2>Listening</h2>
      <div className="form">
        <span>Ear balance</span>
        <div className="row">
          <input
            type="range"
            aria-label="Ear balance"
            min={-12}
            max={12}
            step={0.5}
            value={balanceDb}
            onChange={(e) => set({ balanceDb: Number(e.target.value) })}
            onDoubleClick={() => set({ balanceDb: 0 })}
          />
          <span className="small" style={{ display: "inline-block", width: 100 }}>
            {balanceLabel(balanceDb)}
          </span>
        </div>
        <span>Custom HRIR folder</span>
        <div className="row">
          <input
            className="grow"
            aria-label="Custom HRIR folder"
            placeholder="~/hrir/my-set (FL.wav … SR.wav)"
            value={draft}
            onChange={(e) => setDraft(e.target.value)}
          />
          <button onClick={() => setSettings({ hrirDir: draft.trim() })}>Save</button>
        </div>
        <span />
        <span className="small muted">
          A folder of HRIR .wav files you have the right to use (check its licence). Pick it per
          game with “Custom” in HRIR set.
        </span>
      </div>
    </div>
  );
}

function LibraryFeed() {
  const alive = useAlive();
  const [folder, setFolder] = useState("");
  const [message, setMessage] = useState("");
  const loaded = readFeedLibraries();
  const load = () => {
    void loadFeedFolder(folder).then((outcome) => {
      if (!alive.current) return;
      setMessage(outcome.message);
      if (outcome.stored) setTimeout(reloadPage, feedReloadMs);
    });
  };
  return (
    <div className="panel">
      <h2>Library feed</h2>
      <div className="form">
        <span>Feed folder</span>
        <div className="row">
          <input
            className="grow"
            aria-label="Feed folder"
            placeholder="Folder of a signed Korvane library update"
            value={folder}
            onChange={(e) => setFolder(e.target.value)}
          />
          <button disabled={!inDesktopShell() || folder.trim() === ""} onClick={load}>
            Verify &amp; load
          </button>
        </div>
        <span>Loaded</span>
        <div className="row">
          <span className="feed-names">
            {loaded.length > 0 ? loaded.map((l) => l.name).join(", ") : "Built-in library only"}
          </span>
          {loaded.length > 0 ? (
            <button
              onClick={() => {
                writeFeedLibraries([]);
                reloadPage();
              }}
            >
              Remove
            </button>
          ) : null}
        </div>
        <span />
        <span className="small muted feed-note">
          {"Only feeds signed with a trusted key load; every file is checked against its SHA-256. " +
            message}
        </span>
      </div>
    </div>
  );
}

function Overlay() {
  const layout = useAppStore((s) => s.hudLayout);
  const opacity = useAppStore((s) => s.hudOpacity);
  const set = useAppStore((s) => s.set);
  return (
    <div className="panel">
      <h2>Live Tune overlay</h2>
      <div className="form">
        <span>Layout</span>
        <div className="seg" style={{ justifySelf: "start" }}>
          {hudLayouts.map((l) => (
            <button
              key={l.value}
              className={layout === l.value ? "on" : undefined}
              onClick={() => set({ hudLayout: l.value })}
            >
              {l.label}
            </button>
          ))}
        </div>
        <span>Background</span>
        <div className="row">
          <input
            type="range"
            aria-label="Background"
            min={30}
            max={100}
            step={5}
            style={{ maxWidth: 260 }}
            value={opacity}
            onChange={(e) => set({ hudOpacity: Number(e.target.value) })}
          />
          <span className="small" style={{ display: "inline-block", width: 70 }}>
            {opacity + "% solid"}
          </span>
        </div>
        <span>OBS Browser Source</span>
        <code className="obs-url" style={{ userSelect: "all" }}>
          {overlayUrl(layout, opacity)}
        </code>
        <span />
        <span className="small muted">
          {"Add a Browser Source in OBS with this address (" + overlaySize(layout) + "). Add "}
          <code>&amp;compact=1</code>
          {
            " to hide the meters. The in-game Overlay (top bar) uses the same look. Local only: nothing leaves this PC."
          }
        </span>
      </div>
    </div>
  );
}

function removeAndReload(key: string): void {
  try {
    localStorage.removeItem(key);
  } catch {
    // nothing stored that could be removed
  }
  reloadPage();
}

function App() {
  return (
    <div className="panel">
      <h2>App</h2>
      <div className="form">
        <span>Tips bar</span>
        <div className="row">
          <button onClick={() => removeAndReload(tipsHiddenKey)}>Show tips again</button>
        </div>
        <span>Start when I log in</span>
        <AutostartToggle />
        <span>Reset</span>
        <div className="row">
          <button
            onClick={() => {
              if (window.confirm("Reset all Korvane settings?")) removeAndReload(stateKey);
            }}
          >
            Reset settings
          </button>
        </div>
        <span>Uninstall</span>
        <UninstallButton />
      </div>
    </div>
  );
}

export function SettingsPage() {
  const [note, setNote] = useState("");
  return (
    <div className="cols settings">
      <Engine onNote={setNote} />
      <Listening />
      <LibraryFeed />
      <Overlay />
      <App />
      {note !== "" ? <p className="small muted engine-note">{note}</p> : null}
      <p className="small muted">
        Korvane · headphone profiles from AutoEq (MIT) · graphs by uPlot (MIT)
      </p>
    </div>
  );
}
