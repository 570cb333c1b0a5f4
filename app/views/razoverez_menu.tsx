// The dock's RazoveRez button and its pop-over for quick use while playing.
import { useEffect, useRef, useState } from "react";
import { errorText } from "../bridge";
import { tapApi } from "../razoverez/tap_api";
import { canStartTap, readTapSettings, tapKindLabels } from "../razoverez/tap_settings";
import { useRazoveRez } from "../hooks/use_razoverez";
import { appStore } from "../store/app_store";
import { faderNote, GainFader, StreamEffects } from "./stream_effects";

export function RazoveRezMenu() {
  const tap = useRazoveRez();
  const [open, setOpen] = useState(false);
  const [error, setError] = useState("");
  const menu = useRef<HTMLDivElement>(null);
  const running = tap.status.running === true;
  const startable = canStartTap(tap.cfg);

  useEffect(() => {
    if (!open) return;
    const onDown = (event: MouseEvent) => {
      if (menu.current && event.target instanceof Node && !menu.current.contains(event.target)) {
        setOpen(false);
      }
    };
    document.addEventListener("mousedown", onDown);
    return () => document.removeEventListener("mousedown", onDown);
  }, [open]);

  const fail = (reason: unknown) => setError(errorText(reason));
  const dot = "dot" + (running ? (tap.paused ? " warn" : " ok") : "");
  return (
    <div className="tapmenu" ref={menu}>
      <button className={running ? "sel" : undefined} onClick={() => setOpen(!open)}>
        <span className={dot} />
        RazoveRez ▾
      </button>
      {open ? (
        <div className="popover">
          <div className="row between">
            <b>RazoveRez</b>
            {running ? (
              <button onClick={() => tapApi.stop().catch(fail)}>■ Stop</button>
            ) : (
              <button
                className="primary"
                disabled={!startable}
                onClick={() => {
                  setError("");
                  tapApi.startSaved(readTapSettings()).catch(fail);
                }}
              >
                ● Start
              </button>
            )}
          </div>
          {!startable ? (
            <div className="small muted" style={{ marginTop: 6 }}>
              Pick the apps and an output on the RazoveRez page first.
            </div>
          ) : null}
          <div className="seg full" style={{ marginTop: 8 }}>
            {(["clean", "tuned"] as const).map((mode) => (
              <button
                key={mode}
                className={tap.cfg.mode === mode ? "on" : undefined}
                onClick={() => tap.update({ mode })}
              >
                {mode === "clean" ? "Clean" : "Tuned"}
              </button>
            ))}
          </div>
          {running ? (
            <div className="small muted" style={{ marginTop: 4 }}>
              Clean/Tuned applies at the next start.
            </div>
          ) : null}
          <div className="fx faders" style={{ marginTop: 8 }}>
            {tap.cfg.sources.map((source, i) => (
              <div className="fx-row" key={i}>
                <span title={source.spec}>
                  {tapKindLabels[source.kind].replace(" (everything else)", "")}
                </span>
                <GainFader
                  index={i}
                  gainDb={source.gainDb}
                  onGain={(gainDb) => {
                    tap.update({
                      sources: tap.cfg.sources.map((s, k) => (k === i ? { ...s, gainDb } : s)),
                    });
                    if (running) tapApi.setGain(i, gainDb).catch(() => {});
                  }}
                />
                <span className="small muted" style={{ width: 44 }}>
                  {faderNote(source.gainDb, "Mute")}
                </span>
              </div>
            ))}
          </div>
          <StreamEffects tap={tap} />
          {error !== "" || tap.status.error !== "" ? (
            <div className="small error">{error !== "" ? error : tap.status.error}</div>
          ) : null}
          <button
            className="link"
            style={{ marginTop: 6 }}
            onClick={() => {
              appStore().getState().set({ tab: "stream" });
              setOpen(false);
            }}
          >
            Open RazoveRez page ›
          </button>
        </div>
      ) : null}
    </div>
  );
}
