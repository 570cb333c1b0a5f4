// The Setup page: where the game's sound comes from and which headphones play it; and the
// Windows volume control that the Settings page shows.
import { useEffect, useState } from "react";
import { settle, useAlive } from "./async_view";
import { useReloadOnEngineChange } from "./device_refresh";
import { relayApi } from "../engine/relay_access";
import type { DeviceList, VolumeState } from "../records/relay_records";
import { appStore, defaultSettings, useAppStore } from "../store/app_store";
import type { AppSettings } from "../store/app_types";
import {
  checkRoute,
  consoleInputTexts,
  defaultOutputText,
  deviceEntries,
  deviceOptions,
  volumeText,
  type Option,
} from "./setup_texts";

function text(v: unknown): string {
  return typeof v === "string" ? v : "";
}

function Select(props: { options: Option[]; value: string; onChange(v: string): void }) {
  return (
    <select value={props.value} onChange={(e) => props.onChange(e.target.value)}>
      {props.options.map((o) => (
        <option key={"o:" + o.value} value={o.value}>
          {o.text}
        </option>
      ))}
    </select>
  );
}

/** "Set to 100%", "Check" and the volume text, for a row of the Settings page. */
export function WindowsVolume() {
  const alive = useAlive();
  const [answer, setAnswer] = useState<VolumeState | null>(null);
  const [error, setError] = useState("");
  const run = (call: () => Promise<VolumeState>) =>
    settle(
      call,
      () => alive.current,
      (v) => {
        setAnswer(v);
        setError("");
      },
      setError,
    );
  return (
    <>
      <button
        title="Lower Korvane's own Volume first"
        onClick={() => run(() => relayApi.setVolume(1))}
      >
        Set to 100%
      </button>
      <button className="link" onClick={() => run(() => relayApi.getVolume())}>
        Check
      </button>
      <span className="small muted">{volumeText(answer, error)}</span>
    </>
  );
}

function ConsoleInput() {
  const status = useAppStore((s) => s.status);
  const stats = status?.stats;
  const live = status !== null && stats !== undefined && stats?.loopback === false;
  const t = consoleInputTexts(stats, live);
  return (
    <div className="panel">
      <h2>Console input</h2>
      <div className="form">
        <span>Input level</span>
        <div className="row">
          <div className="meter" style={{ width: 220 }}>
            <i style={{ width: t.barPercent + "%", backgroundSize: "220px 100%" }} />
          </div>
          <span className="small muted">{t.level}</span>
        </div>
        <span>Relay latency</span>
        <span>{t.latency}</span>
        <span>Input format</span>
        <span>{t.format}</span>
        <span />
        <span className="small muted">
          Capture cards add their own delay before audio reaches the PC; that part is not included
          here.
        </span>
      </div>
    </div>
  );
}

export function SetupPage() {
  const alive = useAlive();
  const consoleMode = useAppStore((s) => s.consoleMode) === true;
  const set = useAppStore((s) => s.set);
  const [devices, setDevices] = useState<DeviceList | null>(null);
  const [draft, setDraft] = useState<AppSettings>(() => ({
    ...defaultSettings,
    ...appStore().getState().settings,
  }));
  const [message, setMessage] = useState("");

  const refresh = () =>
    settle(
      () => relayApi.devices(),
      () => alive.current,
      setDevices,
      setMessage,
    );
  useEffect(refresh, []);
  // Devices plugged in or removed while the page shows appear without a click; these quiet
  // refreshes leave the message alone.
  useReloadOnEngineChange(() =>
    settle(
      () => relayApi.devices(),
      () => alive.current,
      (list) => {
        if (list !== null && typeof list === "object") setDevices(list);
      },
      () => {},
    ),
  );

  const render = deviceEntries(devices, "render");
  const capture = deviceEntries(devices, "capture");
  const edit = (fields: Partial<AppSettings>) => setDraft((d) => ({ ...d, ...fields }));

  const apply = () => {
    const check = checkRoute(draft, consoleMode, devices);
    if (!check.ok) {
      setMessage(check.message);
      return;
    }
    const { capture, loopback, output } = check.route;
    // Only the route is taken from the draft: settings changed meanwhile stay as they are.
    appStore().getState().setSettings({ capture, loopback, output });
    const active = appStore().getState().active;
    settle(
      () => relayApi.setConfig({ capture, loopback, output, active }),
      () => alive.current,
      () => setMessage("Applied. The relay restarted with the new route."),
      setMessage,
    );
  };

  const sourceSelect = consoleMode ? (
    <Select
      options={deviceOptions(capture, "Choose…", text(draft.capture))}
      value={text(draft.capture)}
      onChange={(v) => edit({ capture: v })}
    />
  ) : (
    <Select
      options={deviceOptions(render, defaultOutputText(render), text(draft.loopback))}
      value={text(draft.loopback)}
      onChange={(v) => edit({ loopback: v })}
    />
  );

  return (
    <div className="cols setup">
      <div className="panel">
        <h2>1 · Game audio source</h2>
        <p className="muted">
          Set your game (or the system) to play into a device you are not listening to, for example
          a spare digital output or a virtual cable. Korvane picks the sound up there, renders it
          for your headphones and plays it on them.
        </p>
        <div className="seg" style={{ marginBottom: 10 }}>
          <button
            className={consoleMode ? undefined : "on"}
            onClick={() => set({ consoleMode: false })}
          >
            PC games (listen to an output)
          </button>
          <button
            className={consoleMode ? "on" : undefined}
            onClick={() => set({ consoleMode: true })}
          >
            Console Mode (line-in / capture card)
          </button>
        </div>
        {consoleMode ? (
          <p className="small muted">
            Console Mode: connect the console's audio (capture card audio, HDMI audio extractor or
            line-in) and pick that input below. Korvane runs it through the same chain as PC games.
            Make sure no loopback of the sound server (module-loopback) plays that input to your
            headphones as well, or you will hear it twice. Set the console to stereo or 7.1 LPCM
            output where it offers it.
          </p>
        ) : null}
        {sourceSelect}
      </div>
      <div className="panel">
        <h2>2 · Headphones</h2>
        <Select
          options={deviceOptions(render, "Choose…", text(draft.output))}
          value={text(draft.output)}
          onChange={(v) => edit({ output: v })}
        />
      </div>
      {consoleMode ? <ConsoleInput /> : null}
      <div className="row wide">
        <button className="primary" disabled={text(draft.output) === ""} onClick={apply}>
          Apply route
        </button>
        <button onClick={refresh}>Refresh devices</button>
        {message !== "" ? <span className="small muted">{message}</span> : null}
      </div>
    </div>
  );
}
