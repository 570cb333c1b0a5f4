// The bar along the bottom of the main window, and the mute key.
import { useEffect, useRef, useState } from "react";
import { inDesktopShell, invoke } from "../bridge";
import { relayApi } from "../engine/relay_access";
import type { DeviceList } from "../records/relay_records";
import { appStore, useAppStore } from "../store/app_store";
import { useReloadOnEngineChange } from "./device_refresh";
import { RazoveRezMenu } from "./razoverez_menu";
import { dockVolumeTitle, finiteOr0, volumePercent } from "./volume_text";

/** The Boost steps in order (label, dB); the Quick Tune card uses the same. */
export const boostSteps: readonly { label: string; db: number }[] = [
  { label: "Off", db: 0 },
  { label: "Lo", db: 4 },
  { label: "Med", db: 8 },
  { label: "Hi", db: 12 },
];

export const volumeRange = { min: -40, max: 6, step: 0.5 };

const ignore = (p: Promise<unknown>) => {
  p.catch(() => {});
};

/** The render endpoints' names of a device-list answer; entries that are not endpoints are left out. */
function renderNames(list: DeviceList | null): string[] {
  if (!list || !Array.isArray(list.render)) return [];
  return list.render
    .filter((d) => d !== null && typeof d === "object" && typeof d.name === "string")
    .map((d) => d.name);
}

/** The output select's options: "Headphones…", the listed devices, then a stored one that is missing. */
export function outputOptions(
  list: DeviceList | null,
  stored: string,
): { value: string; text: string }[] {
  const names = renderNames(list);
  const options = [
    { value: "", text: "Headphones…" },
    ...names.map((n) => ({ value: n, text: n })),
  ];
  if (stored !== "" && !names.includes(stored)) options.push({ value: stored, text: stored });
  return options;
}

/** Toggles mute in the page's store (the Mute button and the key M). */
export function toggleMute(): void {
  const s = appStore().getState();
  s.set({ muted: !(s.muted === true) });
}

/** Whether a key-down event toggles mute: the key M without Alt, Shift or Meta, outside fields. */
export function muteKeyToggles(event: KeyboardEvent): boolean {
  const target = event.target;
  if (target instanceof HTMLElement) {
    if (
      target instanceof HTMLInputElement ||
      target instanceof HTMLTextAreaElement ||
      target instanceof HTMLSelectElement ||
      target.isContentEditable
    ) {
      return false;
    }
  }
  if (typeof event.key !== "string" || event.key.toLowerCase() !== "m") return false;
  return !(event.altKey || event.shiftKey || event.metaKey);
}

/** The key M toggles mute anywhere in the page while the calling view is shown. */
export function useMuteKey(): void {
  useEffect(() => {
    const onKey = (event: KeyboardEvent) => {
      if (!muteKeyToggles(event)) return;
      event.preventDefault();
      toggleMute();
    };
    window.addEventListener("keydown", onKey);
    return () => window.removeEventListener("keydown", onKey);
  }, []);
}

/** The device list for the output select: loaded at the first status and at every focus. */
function useDeviceList(): [DeviceList | null, () => void] {
  const [list, setList] = useState<DeviceList | null>(null);
  const held = useRef(false);
  const live = useRef(true);
  const hasStatus = useAppStore((s) => s.status !== null);
  const load = () => {
    let request: Promise<DeviceList>;
    try {
      request = relayApi.devices();
    } catch {
      return;
    }
    request.then(
      (answer) => {
        if (!live.current) return;
        held.current = true;
        setList(answer);
      },
      () => {},
    );
  };
  useEffect(() => {
    live.current = true;
    return () => {
      live.current = false;
    };
  }, []);
  useEffect(() => {
    if (hasStatus && !held.current) load();
  }, [hasStatus]);
  useReloadOnEngineChange(load);
  return [list, load];
}

function OutputGroup() {
  const stored = useAppStore((s) =>
    typeof s.settings?.output === "string" ? s.settings.output : "",
  );
  const setSettings = useAppStore((s) => s.setSettings);
  const [list, load] = useDeviceList();
  const choose = (output: string) => {
    setSettings({ output });
    const active = appStore().getState().active;
    try {
      ignore(relayApi.setConfig({ output, active }));
    } catch {
      // ignored: the output reaches the relay at its next start
    }
  };
  return (
    <div className="group lockable">
      <span className="muted" title="The headphones Korvane plays to">
        🎧<span className="out-label"> Output</span>
      </span>
      <select
        className="out"
        value={stored}
        onFocus={load}
        onChange={(e) => choose(e.target.value)}
      >
        {outputOptions(list, stored).map((o) => (
          <option key={"o:" + o.value} value={o.value}>
            {o.text}
          </option>
        ))}
      </select>
    </div>
  );
}

function VolumeGroup() {
  const muted = useAppStore((s) => s.muted) === true;
  const gainDb = finiteOr0(useAppStore((s) => s.gainDb));
  const set = useAppStore((s) => s.set);
  return (
    <div className="group lockable" title={dockVolumeTitle(gainDb)}>
      <button
        className={muted ? "mute-btn on" : "mute-btn"}
        aria-pressed={muted}
        aria-label={muted ? "Unmute Korvane" : "Mute Korvane"}
        title={
          muted
            ? "Korvane is muted. Click (or press M) to hear it again."
            : "Silence Korvane's sound (press M). System volume is not changed."
        }
        onClick={toggleMute}
      >
        {muted ? "🔇 Muted" : "🔊 Mute"}
      </button>
      <span className="muted">Vol</span>
      <input
        type="range"
        className={muted ? "vol dim" : "vol"}
        aria-label="Korvane volume"
        min={volumeRange.min}
        max={volumeRange.max}
        step={volumeRange.step}
        value={gainDb}
        onChange={(e) => set({ gainDb: Number(e.target.value) })}
        onDoubleClick={() => set({ gainDb: 0 })}
      />
      <span className="small" style={{ display: "inline-block", width: 40 }}>
        {volumePercent(gainDb)}%
      </span>
    </div>
  );
}

function BoostGroup() {
  const boostDb = useAppStore((s) => s.boostDb);
  const set = useAppStore((s) => s.set);
  return (
    <div className="group lockable">
      <span
        className="muted"
        title="Output Boost: extra loudness with a limiter. Keep it off unless the game is too quiet."
      >
        Boost
      </span>
      <div className="seg">
        {boostSteps.map((b) => (
          <button
            key={b.label}
            className={b.db === boostDb ? (b.db === 0 ? "on" : "on warnbg") : undefined}
            onClick={() => set({ boostDb: b.db })}
          >
            {b.label}
          </button>
        ))}
      </div>
    </div>
  );
}

export function Dock() {
  useMuteKey();
  const active = useAppStore((s) => s.active) === true;
  const stereoBypass = useAppStore((s) => s.stereoBypass) === true;
  const locked = useAppStore((s) => s.locked) === true;
  const set = useAppStore((s) => s.set);
  return (
    <div className="dock">
      <div className="group lockable">
        <button
          className={active ? "toggle on" : "toggle"}
          title="Audio on/off"
          aria-label="Audio on/off"
          onClick={() => set({ active: !active })}
        />
        <b className={active ? "ok" : "muted"}>{active ? "ACTIVE" : "OFF"}</b>
      </div>
      <OutputGroup />
      <VolumeGroup />
      <BoostGroup />
      <div className="grow" />
      <div className="group">
        <button
          className={stereoBypass ? "lockable sel" : "lockable"}
          title="Plain stereo: no binaural and no upmix (headphone EQ stays)"
          onClick={() => set({ stereoBypass: !stereoBypass })}
        >
          Stereo Bypass
        </button>
        <RazoveRezMenu />
        <button
          title="Small always-on-top card for in-game changes"
          disabled={!inDesktopShell()}
          onClick={() => ignore(invoke("open_card"))}
        >
          Quick card
        </button>
        <button
          className="lockable"
          title="Restart the audio streams (fixes most crackles or silence after a device change)"
          onClick={() => ignore(relayApi.restart())}
        >
          ⟳ Restart
        </button>
        <button
          className={locked ? "sel" : undefined}
          aria-pressed={locked}
          title="Lock the controls against accidental changes"
          onClick={() => set({ locked: !locked })}
        >
          {locked ? "🔒 Locked" : "🔓 UI Lock"}
        </button>
      </div>
    </div>
  );
}
