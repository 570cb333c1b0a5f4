// The Tune page: headphone correction, the game and how it is tuned, the frequency response of
// what is applied, and the presets. It changes only the store; the engine loop tells the relay.
import { useCallback, useMemo, useState } from "react";
import { appStore, currentTune, useAppStore } from "../store/app_store";
import type { Preset, Tune } from "../store/app_types";
import { library } from "../tuning/builtin_library";
import { presetFields } from "../tuning/preset_levels";
import { gunLevels, hrirInstalled, nearestGunLevel, upmixStyles } from "../tuning/tables";
import type { LibraryGame, TuneLibrary } from "../tuning/tune_library";
import { FrGraph } from "./fr_graph";
import { graphRate } from "./fr_scale";
import { activeHeadphoneOf, MyHeadphonesPanel } from "./my_headphones_panel";
import { PresetsPanel } from "./presets_panel";
import { adviceTexts, formatClass, gameFormat, hrirChoices } from "./tune_tables";
import { tuneGrid, tuneSeries } from "./tune_series";

function shownGame(lib: TuneLibrary, gameId: string): LibraryGame | undefined {
  return lib.games.find((g) => g.id === gameId) ?? lib.games[0];
}

function versionsOf(game: LibraryGame | undefined) {
  return game && Array.isArray(game.versions) ? game.versions : [];
}

function TurnEqBackOn() {
  const set = useAppStore((s) => s.set);
  return <button onClick={() => set({ eqMode: "eq" })}>Turn EQ back on</button>;
}

function GameHeader({ game, tune }: { game: LibraryGame | undefined; tune: Tune }) {
  const gameMode = useAppStore((s) => s.gameMode);
  const set = useAppStore((s) => s.set);
  const gameId = useAppStore((s) => s.game);
  const [adviceOpen, setAdviceOpen] = useState(false);
  const name = game ? game.name : "";
  const format = gameFormat(gameId);
  return (
    <>
      <div className="row between wrap">
        <div className="row">
          <div className="seg">
            <button
              className={gameMode === "tunes" ? "on" : undefined}
              onClick={() => set({ gameMode: "tunes" })}
            >
              Game Tunes
            </button>
            <button
              className={gameMode === "universal" ? "on" : undefined}
              onClick={() => set({ gameMode: "universal" })}
            >
              Universal Stereo
            </button>
          </div>
          <span className="small muted">
            Mix: headphones · {tune.hrir === "off" ? "stereo" : "binaural 7.1"}
          </span>
        </div>
        <button className="outline-red" onClick={() => setAdviceOpen(!adviceOpen)}>
          {name} · in-game audio settings {adviceOpen ? "▴" : "▾"}
        </button>
      </div>
      {adviceOpen ? (
        <div className="advice">
          <b>{name}</b>{" "}
          <span className="fmt">{format === "Auto" ? "format varies" : format + " source"}</span>
          <ul>
            {(adviceTexts[format] ?? adviceTexts.Auto!).map((t) => (
              <li key={t}>{t}</li>
            ))}
          </ul>
        </div>
      ) : null}
    </>
  );
}

function GameRow({ lib }: { lib: TuneLibrary }) {
  const gameId = useAppStore((s) => s.game);
  const set = useAppStore((s) => s.set);
  return (
    <div className="game-row">
      {lib.games.map((g) => {
        const format = gameFormat(g.id);
        const on = g.id === gameId;
        return (
          <button
            key={g.id}
            className={on ? "game on" : "game"}
            title={g.genre}
            onClick={() => set({ game: g.id })}
          >
            <span className="gname">{g.name}</span>
            <span className="gsub">
              <span className={formatClass(format)}>{format}</span>
              {on ? <span className="muted">{g.genre}</span> : null}
            </span>
          </button>
        );
      })}
    </div>
  );
}

function TuningStyles({ lib, game, tune }: { lib: TuneLibrary; game?: LibraryGame; tune: Tune }) {
  const setTune = useAppStore((s) => s.setTune);
  const style = lib.styles.find((s) => s.id === tune.style);
  const versions = versionsOf(game);
  const version = versions.find((v) => v.id === tune.version) ?? versions[0];
  const upmix =
    typeof tune.upmix === "string" && tune.upmix !== "off"
      ? upmixStyles.find((u) => u.id === tune.upmix)
      : undefined;
  const versionBands = version && Array.isArray(version.curve?.bands) ? version.curve.bands : [];
  let blurb = style ? style.blurb : "";
  if (version && typeof version.blurb === "string" && version.blurb !== "" && versionBands.length)
    blurb += " · " + version.name + ": " + version.blurb;
  return (
    <>
      <div className="row between wrap" style={{ marginTop: 14 }}>
        <h2 style={{ margin: 0 }}>
          Tuning style <span className="muted">· {lib.styles.length} profiles</span>
        </h2>
        <div className="row">
          {upmix ? <span className="small muted">Dodova+ {upmix.name}</span> : null}
          {versions.length > 0 ? (
            <label className="row small muted" title={version?.blurb ?? ""}>
              Version
              <span className="seg">
                {versions.map((v) => (
                  <button
                    key={v.id}
                    title={v.blurb ?? ""}
                    className={v === version ? "on" : undefined}
                    onClick={() => setTune({ version: v.id })}
                  >
                    {v.name}
                  </button>
                ))}
              </span>
            </label>
          ) : null}
        </div>
      </div>
      <div className="style-row">
        {lib.styles.map((s) => (
          <button
            key={s.id}
            className={s.id === tune.style ? "style on" : "style"}
            title={s.blurb}
            onClick={() => setTune({ style: s.id })}
          >
            {s.name}
          </button>
        ))}
      </div>
      <div className="small muted" style={{ marginTop: 6 }}>
        {blurb}
      </div>
    </>
  );
}

function UniversalStereo({ game, tune }: { game?: LibraryGame; tune: Tune }) {
  const setTune = useAppStore((s) => s.setTune);
  const current = typeof tune.upmix === "string" ? tune.upmix : "off";
  return (
    <>
      <h2 style={{ marginTop: 14 }}>
        Universal Stereo{" "}
        <span className="muted">
          · turns a stereo game or video into a 7.1 room for {game ? game.name : ""}
        </span>
      </h2>
      <div className="up-row">
        {upmixStyles.map((u) => (
          <button
            key={u.id}
            className={u.id === current ? "style big on" : "style big"}
            onClick={() => setTune({ upmix: u.id })}
          >
            <b>{u.name}</b>
            <span className="small muted">{u.blurb}</span>
          </button>
        ))}
      </div>
    </>
  );
}

function ThreeControls({ tune, noEq }: { tune: Tune; noEq: boolean }) {
  const setTune = useAppStore((s) => s.setTune);
  const hrirDir = useAppStore((s) => s.settings?.hrirDir);
  const gun = nearestGunLevel(tune.selfGun);
  const folderMissing = typeof hrirDir !== "string" || hrirDir === "";
  return (
    <div className="three">
      <div className={noEq ? "flat-off" : undefined}>
        <div className="lbl">
          Self Gun Level <span className="small muted">· softens your own gunfire</span>
        </div>
        <div className="steps">
          {gunLevels.map((g) => (
            <button
              key={g.value}
              className={g === gun ? "on" : undefined}
              onClick={() => setTune({ selfGun: g.value })}
            >
              {g.label}
            </button>
          ))}
        </div>
        <div className="row between small muted">
          <span>Full</span>
          <span>Softer</span>
        </div>
      </div>
      <div>
        <div className="lbl">
          HRIR set <span className="small muted">· spatial head model</span>
        </div>
        <div className="seg full">
          {hrirChoices.map((c) => (
            <button
              key={c.value}
              className={c.value === tune.hrir ? "on" : undefined}
              title={hrirInstalled(c.value) ? undefined : "Not installed · uses Synthetic"}
              onClick={() => setTune({ hrir: c.value })}
            >
              {c.text}
            </button>
          ))}
        </div>
        {tune.hrir === "custom" && folderMissing ? (
          <div className="small error" style={{ marginTop: 6 }}>
            Pick a custom HRIR folder in Settings first.
          </div>
        ) : null}
        {tune.hrir === "kemar" || tune.hrir === "human" ? (
          <div className="small muted" style={{ marginTop: 6 }}>
            {tune.hrir === "kemar"
              ? "Measured head (KEMAR dummy head) from the MIT Media Lab KEMAR measurements."
              : "Measured head (human listener) from the SADIE II database, University of York."}
          </div>
        ) : null}
        {!hrirInstalled(tune.hrir) ? (
          <div className="small warnc" style={{ marginTop: 4 }}>
            Not installed: Korvane plays the synthetic head instead until this set is installed.
          </div>
        ) : null}
      </div>
      <div className={noEq ? "flat-off" : undefined}>
        <div className="lbl">
          Bass cut <span className="small muted">· low-end trim</span>
        </div>
        <div className="seg full">
          <button
            className={tune.bassCut === 0 ? "on" : undefined}
            onClick={() => setTune({ bassCut: 0 })}
          >
            Off
          </button>
          <button
            className={tune.bassCut > 0 ? "on" : undefined}
            onClick={() => setTune({ bassCut: tune.bassCut !== 0 ? tune.bassCut : 50 })}
          >
            On
          </button>
        </div>
      </div>
    </div>
  );
}

function GamePanel({ lib, tune, noEq }: { lib: TuneLibrary; tune: Tune; noEq: boolean }) {
  const gameId = useAppStore((s) => s.game);
  const gameMode = useAppStore((s) => s.gameMode);
  const game = shownGame(lib, gameId);
  return (
    <section className="panel game-panel">
      <GameHeader game={game} tune={tune} />
      <GameRow lib={lib} />
      {noEq ? (
        <div className="notice row between" style={{ marginTop: 14 }}>
          <span>
            <b>No EQ (Flat) is on:</b> the tuning style, Self Gun and Bass cut are switched off.
            Only the 3D head is applied.
          </span>
          <TurnEqBackOn />
        </div>
      ) : null}
      {gameMode === "universal" ? (
        <UniversalStereo game={game} tune={tune} />
      ) : (
        <div className={noEq ? "flat-off" : undefined}>
          <TuningStyles lib={lib} game={game} tune={tune} />
        </div>
      )}
      <ThreeControls tune={tune} noEq={noEq} />
    </section>
  );
}

function FrPanel({ tune, preview }: { tune: Tune; preview: Preset | null }) {
  const eqText = useAppStore((s) => activeHeadphoneOf(s)?.eqText);
  const eqMode = useAppStore((s) => s.eqMode);
  const game = useAppStore((s) => s.game);
  const rate = useAppStore((s) => graphRate(s.status));
  const series = useMemo(
    () => tuneSeries({ eqText, eqMode, tune, game, rate, preview }),
    [eqText, eqMode, tune, game, rate, preview],
  );
  return (
    <section className="panel">
      <h2>Frequency response</h2>
      {eqMode === "none" ? (
        <div className="notice row between" style={{ marginBottom: 8 }}>
          <span>
            <b>EQ is off (No EQ):</b> you hear the flat line. The grey lines show what your
            headphone EQ and the tune would do.
          </span>
          <TurnEqBackOn />
        </div>
      ) : null}
      <FrGraph freqs={tuneGrid} series={series} height={200} />
    </section>
  );
}

export function TunePage() {
  const lib = library();
  const tune = useAppStore(currentTune);
  const noEq = useAppStore((s) => s.eqMode === "none");
  const showFr = useAppStore((s) => s.showFr === true);
  const [preview, setPreview] = useState<Preset | null>(null);
  const apply = useCallback((preset: Preset) => {
    const s = appStore().getState();
    s.set(presetFields(s, preset));
  }, []);
  return (
    <div className="stack">
      <MyHeadphonesPanel />
      <GamePanel lib={lib} tune={tune} noEq={noEq} />
      {showFr ? <FrPanel tune={tune} preview={preview} /> : null}
      <PresetsPanel apply={apply} preview={setPreview} />
    </div>
  );
}
