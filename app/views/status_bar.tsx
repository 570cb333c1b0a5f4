// The footer line of the main window: what is applied, the output meters and the engine's figures.
import type { EngineStats, RelayStatus } from "../records/relay_records";
import { useShallow } from "zustand/react/shallow";
import { currentTune, useAppStore } from "../store/app_store";
import type { AppState, Tune } from "../store/app_types";
import { library } from "../tuning/builtin_library";
import { hrirInstalled, nearestGunLevel } from "../tuning/tables";
import type { TuneLibrary } from "../tuning/tune_library";

function finite(v: unknown): number | null {
  return typeof v === "number" && Number.isFinite(v) ? v : null;
}

/** The statistics of a status, or an empty set when none is held or it is malformed. */
export function statsOf(status: RelayStatus | null): EngineStats {
  if (status === null || typeof status !== "object") return {};
  return status.stats !== null && typeof status.stats === "object" ? status.stats : {};
}

export function isRunning(status: RelayStatus | null): boolean {
  return status !== null && typeof status === "object" && status.state === "running";
}

/** Width of a peak meter's bar in percent: -60 dBFS and below empty, 0 dBFS and above full. */
export function meterPercent(db: unknown): number {
  const v = finite(db);
  if (v === null) return 0;
  return Math.min(100, Math.max(0, ((v + 60) / 60) * 100));
}

export function latencyText(status: RelayStatus | null): string {
  const ms = finite(statsOf(status).latencyMs);
  return isRunning(status) && ms !== null && ms !== 0 ? ms.toFixed(1) + " ms" : "– ms";
}

export function formatText(status: RelayStatus | null): string {
  const stats = statsOf(status);
  const channels = finite(stats.inputChannels);
  if (!isRunning(status) || channels === null || channels === 0) return "–";
  const khz = (finite(stats.sampleRate) ?? 0) / 1000;
  return `${channels} ch · ${khz} kHz · ${stats.exclusive === true ? "Exclusive" : "Shared"}`;
}

/** "N dropouts" while running with dropouts counted, else the empty text. */
export function dropoutText(status: RelayStatus | null): string {
  const n = finite(statsOf(status).underruns);
  return isRunning(status) && n !== null && n !== 0 ? `${n} dropouts` : "";
}

/**
 * Why the engine does not play, as the backend or the relay said it: the failed poll's or start's
 * text, else the message of a relay that waits or stopped; empty while none applies.
 */
export function engineReason(status: RelayStatus | null, relayError: unknown): string {
  if (typeof relayError === "string" && relayError !== "") return relayError;
  if (status === null || typeof status !== "object") return "";
  if (status.state !== "waiting" && status.state !== "error") return "";
  return typeof status.message === "string" ? status.message : "";
}

/** The game chip: the game's name and, for a game with versions, the tune's version name. */
export function gameChipText(lib: TuneLibrary, gameId: string, tune: Tune): string {
  const game = lib.games.find((g) => g.id === gameId);
  if (!game) return String(gameId);
  const versions = Array.isArray(game.versions) ? game.versions : [];
  if (versions.length === 0) return game.name;
  const version = versions.find((v) => v.id === tune.version) ?? versions[0]!;
  return game.name + " " + version.name;
}

export function correctionText(
  state: Pick<AppState, "eqMode" | "headphones" | "activeHeadphone">,
): string {
  if (state.eqMode === "none") return "No EQ";
  if (state.eqMode === "target") return "Target only";
  const list = Array.isArray(state.headphones) ? state.headphones : [];
  const active = list.find(
    (h) => h !== null && typeof h === "object" && h.id === state.activeHeadphone,
  );
  return active && typeof active.name === "string" ? active.name : "No headphone";
}

export function headModelText(tune: Tune, stereoBypass: boolean): string {
  if (stereoBypass) return "Stereo bypass";
  switch (tune.hrir) {
    case "off":
      return "Stereo";
    case "custom":
      return "Custom HRIR";
    case "synthetic":
      return "Binaural (synthetic)";
    case "kemar":
    case "human":
      // A set that is not installed plays as the synthetic head.
      return hrirInstalled(tune.hrir) ? "Binaural" : "Binaural (synthetic)";
    default:
      return "Binaural";
  }
}

function Summary({
  state,
  lib,
}: {
  state: Pick<
    AppState,
    "tunes" | "game" | "eqMode" | "headphones" | "activeHeadphone" | "stereoBypass"
  >;
  lib: TuneLibrary;
}) {
  const tune = currentTune(state);
  const noEq = state.eqMode === "none";
  const style = lib.styles.find((s) => s.id === tune.style)?.name ?? String(tune.style);
  const bassCut = finite(tune.bassCut) ?? 0;
  return (
    <span className="summary">
      <b className="c1">{correctionText(state)}</b>
      {" · "}
      {noEq ? (
        <span className="muted" title="No EQ (Flat): the game tune is off">
          tune off
        </span>
      ) : (
        <>
          <b className="c2">{style}</b>
          {" · "}
          <b className="c3">Gun {nearestGunLevel(tune.selfGun).label}</b>
        </>
      )}
      {" · "}
      <b className="c4">{headModelText(tune, state.stereoBypass === true)}</b>
      {bassCut > 0 && !noEq ? (
        <>
          {" · "}
          <b className="c5">Bass cut on</b>
        </>
      ) : null}
    </span>
  );
}

function Meter({ db }: { db: unknown }) {
  return (
    <span className="meter">
      <i style={{ width: meterPercent(db) + "%" }} />
    </span>
  );
}

export function StatusBar() {
  const state = useAppStore(
    useShallow((s) => ({
      status: s.status,
      relayError: s.relayError,
      tunes: s.tunes,
      game: s.game,
      eqMode: s.eqMode,
      headphones: s.headphones,
      activeHeadphone: s.activeHeadphone,
      stereoBypass: s.stereoBypass,
    })),
  );
  const lib = library();
  const status = state.status;
  const running = isRunning(status);
  const meters =
    status !== null && status.meters !== null && typeof status.meters === "object"
      ? status.meters
      : null;
  const dropouts = dropoutText(status);
  const reason = engineReason(status, state.relayError);
  return (
    <footer className="statusbar">
      <span className={running ? "badge ok" : "badge"}>{running ? "Loaded" : "Ready"}</span>
      <span className="chip-sm">{gameChipText(lib, state.game, currentTune(state))}</span>
      <Summary state={state} lib={lib} />
      <span className="grow" />
      <span>
        L <Meter db={meters?.outPeakLDb} />
      </span>
      <span>
        R <Meter db={meters?.outPeakRDb} />
      </span>
      <span title="Engine latency (Bluetooth adds its own delay on top)">
        {latencyText(status)}
      </span>
      <span>{formatText(status)}</span>
      {dropouts !== "" ? (
        <span className="warnc" title="Audio dropouts since start">
          {dropouts}
        </span>
      ) : null}
      {reason !== "" ? (
        <span className="error reason" title={reason}>
          {reason}
        </span>
      ) : null}
    </footer>
  );
}
