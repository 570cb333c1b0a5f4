// The RazoveRez page: the stream mix's mode, sources with their applications, faders and meters,
// the stream effects, the output device, start and stop.
import { useEffect, useState } from "react";
import { errorText } from "../bridge";
import { relayApi } from "../engine/relay_access";
import type { DeviceList } from "../records/relay_records";
import { useRazoveRez } from "../hooks/use_razoverez";
import type { TapApp, TapSourceStatus } from "../records/tap_records";
import { tapApi } from "../razoverez/tap_api";
import { refreshTapStatus } from "../razoverez/tap_follow";
import {
  canStartTap,
  tapStartBlocker,
  tapKindLabels,
  tapSourcesToSend,
  type TapKind,
  type TapSettings,
  type TapSource,
} from "../razoverez/tap_settings";
import { appStore } from "../store/app_store";
import { settle, useAlive } from "./async_view";
import { deviceEntries } from "./setup_texts";
import { faderNote, GainFader, meterPercent, StreamEffects } from "./stream_effects";

const addKinds: readonly TapKind[] = ["game", "chat", "app", "desktop"];
const withApp: readonly TapKind[] = ["game", "chat", "app"];

/** The application selector's options for a source's stored executable name. */
export function appOptions(
  apps: TapApp[],
  spec: string,
): { key: string; value: string; text: string }[] {
  const options = [{ key: "none", value: "", text: "Choose app…" }];
  apps.forEach((a, i) => {
    options.push({
      key: "app:" + i,
      value: a.exe,
      text: a.exe + (a.state === "playing" ? " ▶" : ""),
    });
  });
  if (spec !== "" && !apps.some((a) => a.exe === spec)) {
    options.push({ key: "missing", value: spec, text: spec + " (not running)" });
  }
  return options;
}

/** The note under a source's meter. */
export function sourceNote(s: TapSourceStatus): string {
  if (!s.ok) return "failed";
  return Math.round(s.driftPpm) + " ppm · " + s.underruns + " drops";
}

function SourceRow(props: {
  source: TapSource;
  index: number;
  apps: TapApp[];
  running: boolean;
  stats: TapSourceStatus | undefined;
  onSpec(spec: string): void;
  onGain(gainDb: number): void;
  onRemove(): void;
}) {
  const { source, index, running, stats } = props;
  return (
    <div
      className="slider tap-source"
      style={{ gridTemplateColumns: "220px 1fr 110px 28px", display: "grid" }}
    >
      <div className="stack" style={{ gap: 4 }}>
        <span>{tapKindLabels[source.kind]}</span>
        {withApp.includes(source.kind) ? (
          <select
            aria-label={"Application of source " + (index + 1)}
            value={source.spec}
            onChange={(e) => props.onSpec(e.target.value)}
          >
            {appOptions(props.apps, source.spec).map((o) => (
              <option key={o.key} value={o.value}>
                {o.text}
              </option>
            ))}
          </select>
        ) : null}
      </div>
      <GainFader index={index} gainDb={source.gainDb} onGain={props.onGain} />
      <div className="stack" style={{ gap: 4 }}>
        <output>{faderNote(source.gainDb, "Off")}</output>
        {running && stats ? (
          <>
            <div className="meter" style={{ width: 100 }}>
              <i
                style={{ width: meterPercent(stats.peakDb) + "%", backgroundSize: "100px 100%" }}
              />
            </div>
            <span className="small muted">{sourceNote(stats)}</span>
          </>
        ) : null}
      </div>
      <button className="sm" title="Remove" disabled={running} onClick={props.onRemove}>
        ✕
      </button>
    </div>
  );
}

export function RazoveRezPage() {
  const alive = useAlive();
  const tap = useRazoveRez();
  const copy = tap.cfg;
  const status = tap.status;
  const [apps, setApps] = useState<TapApp[]>([]);
  const [devices, setDevices] = useState<DeviceList | null>(null);
  const [error, setError] = useState("");
  const isAlive = () => alive.current;

  const loadApps = () => settle(() => tapApi.apps(), isAlive, setApps, setError);
  useEffect(() => {
    loadApps();
    settle(() => relayApi.devices(), isAlive, setDevices, setError);
  }, []);

  const running = status.running;
  const save = (next: TapSettings) => tap.update(next);
  const setSource = (i: number, fields: Partial<TapSource>) =>
    save({ ...copy, sources: copy.sources.map((s, k) => (k === i ? { ...s, ...fields } : s)) });
  const fail = (reason: unknown) => {
    if (alive.current) setError(errorText(reason));
  };
  const hasDesktop = copy.sources.some((s) => s.kind === "desktop");
  const shownError = error !== "" ? error : status.error;

  return (
    <div className="cols razoverez">
      <div className="panel">
        <h2>RazoveRez</h2>
        <p className="muted">
          Send a separate mix to your stream: the game, voice chat and the rest of the desktop, each
          with its own fader. Clean sends the game as it is; Tuned sends what you hear after
          Korvane.
        </p>
        <div className="seg">
          {(["clean", "tuned"] as const).map((mode) => (
            <button
              key={mode}
              className={copy.mode === mode ? "on" : undefined}
              onClick={() => save({ ...copy, mode })}
            >
              {mode === "clean" ? "Clean game" : "Tuned (what you hear)"}
            </button>
          ))}
        </div>
      </div>
      <div className="panel wide">
        <div className="row between">
          <h2>Sources</h2>
          <button onClick={loadApps}>Refresh apps</button>
        </div>
        {tapSourcesToSend(copy).map((source, i) => (
          <SourceRow
            key={i}
            source={source}
            index={i}
            apps={apps}
            running={running}
            stats={status.stats?.sources[i]}
            onSpec={(spec) => setSource(i, { spec })}
            onGain={(gainDb) => {
              setSource(i, { gainDb });
              if (running) tapApi.setGain(i, gainDb).catch(fail);
            }}
            onRemove={() => save({ ...copy, sources: copy.sources.filter((_, k) => k !== i) })}
          />
        ))}
        {copy.sources.length === 0 ? <div className="empty">No sources</div> : null}
        <div className="row" style={{ marginTop: 8 }}>
          {addKinds.map((kind) => (
            <button
              key={kind}
              disabled={running || (kind === "desktop" && hasDesktop)}
              onClick={() =>
                save({ ...copy, sources: [...copy.sources, { kind, spec: "", gainDb: 0 }] })
              }
            >
              {"+ " + tapKindLabels[kind].split(" (")[0]}
            </button>
          ))}
        </div>
      </div>
      <div className="panel">
        <h2>Stream effects</h2>
        <p className="small muted" style={{ marginTop: 0 }}>
          Only on the stream mix; what you hear is not changed.
        </p>
        <StreamEffects tap={tap} />
      </div>
      <div className="panel">
        <h2>Output</h2>
        <select
          aria-label="Stream output"
          value={copy.output}
          disabled={running}
          onChange={(e) => save({ ...copy, output: e.target.value })}
        >
          <option value="">Choose output…</option>
          {deviceEntries(devices, "render").map((d, i) => (
            <option key={i} value={d.name}>
              {d.name}
            </option>
          ))}
        </select>
        <p className="small muted">
          Pick a device your streaming app records, e.g. a virtual cable or a spare output. Do not
          pick your headphones.
        </p>
      </div>
      <div className="row">
        {running ? (
          <button
            onClick={() =>
              tapApi
                .stop()
                .then(() => refreshTapStatus(appStore()))
                .catch(fail)
            }
          >
            Stop RazoveRez
          </button>
        ) : (
          <button
            className="primary"
            disabled={!canStartTap(copy)}
            title={tapStartBlocker(copy) || undefined}
            onClick={() => {
              setError("");
              tapApi
                .startSaved(copy)
                .then(() => refreshTapStatus(appStore()))
                .catch(fail);
            }}
          >
            Start RazoveRez
          </button>
        )}
        {!running && tapStartBlocker(copy) !== "" ? (
          <span className="small muted">{tapStartBlocker(copy)}</span>
        ) : null}
        {shownError !== "" ? <span className="error">{shownError}</span> : null}
      </div>
    </div>
  );
}
