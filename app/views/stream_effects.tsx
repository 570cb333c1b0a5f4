// The stream effects that the RazoveRez page and the dock's menu both show (CueLift, PeakShield,
// Pause), and the texts of the stream-tap views.
import { useState } from "react";
import { errorText } from "../bridge";
import type { RazoveRezStatus, TapControlWhat } from "../razoverez/tap_api";
import { tapApi } from "../razoverez/tap_api";
import type { RazoveRezHook } from "../hooks/use_razoverez";

/** Width of a source meter for a peak level: -60 dB and below empty, 0 dB and above full. */
export function meterPercent(peakDb: unknown): number {
  if (typeof peakDb !== "number" || Number.isNaN(peakDb)) return 0;
  return Math.min(100, Math.max(0, ((peakDb + 60) / 60) * 100));
}

/** A fader's note: `off` at -60 dB or below, else the gain in dB. */
export function faderNote(gainDb: number, off: "Off" | "Mute"): string {
  return gainDb <= -60 ? off : gainDb + " dB";
}

/** The PeakShield note: what the limiter does now. */
export function peakShieldNote(on: boolean, status: RazoveRezStatus): string {
  if (!on) return "off";
  const limit = status.stats?.limitDb;
  if (status.running && typeof limit === "number" && limit < -0.1) {
    return "catching " + limit.toFixed(1) + " dB";
  }
  return "on · \u22121 dBFS ceiling";
}

/** A source's fader: whole dB from -60 (off) to +6. */
export function GainFader(props: { index: number; gainDb: number; onGain(gainDb: number): void }) {
  return (
    <input
      type="range"
      aria-label={"Gain of source " + (props.index + 1)}
      min={-60}
      max={6}
      step={1}
      value={props.gainDb}
      onChange={(e) => props.onGain(Number(e.target.value))}
    />
  );
}

export function StreamEffects(props: { tap: RazoveRezHook }) {
  const { tap } = props;
  const [error, setError] = useState("");
  const running = tap.status.running === true;
  const control = (what: TapControlWhat, value: number) => {
    tapApi.control(what, value).catch((reason) => setError(errorText(reason)));
  };
  const cueLift = tap.cfg.cueLift;
  return (
    <div className="fx">
      <div className="fx-row">
        <span title="Lifts footsteps and reloads (2.5 kHz and 5 kHz) in the game, only on the stream">
          CueLift
        </span>
        <input
          type="range"
          aria-label="CueLift"
          min={0}
          max={100}
          step={10}
          value={cueLift}
          onChange={(e) => {
            const value = Number(e.target.value);
            tap.update({ cueLift: value });
            if (running) control("cuelift", value);
          }}
        />
        <span className="small muted" style={{ width: 44 }}>
          {cueLift === 0 ? "Off" : cueLift + "%"}
        </span>
      </div>
      <div className="fx-row">
        <span title="Limiter on the whole stream mix: loud moments never clip">PeakShield</span>
        <button
          className={tap.cfg.peakShield ? "toggle on" : "toggle"}
          aria-label="PeakShield"
          onClick={() => {
            const on = !tap.cfg.peakShield;
            tap.update({ peakShield: on });
            if (running) control("peakshield", on ? 1 : 0);
          }}
        />
        <span className="small muted">{peakShieldNote(tap.cfg.peakShield, tap.status)}</span>
      </div>
      <div className="fx-row">
        <span>Pause stream</span>
        <button
          className={tap.paused ? "sel" : undefined}
          disabled={!running}
          onClick={() => {
            const pause = !tap.paused;
            tap.setPaused(pause);
            control("pause", pause ? 1 : 0);
          }}
        >
          {tap.paused ? "▶ Resume" : "❚❚ Pause"}
        </button>
        <span className="small muted">Ctrl+Alt+P in game</span>
      </div>
      {error !== "" ? <div className="small error">{error}</div> : null}
    </div>
  );
}
