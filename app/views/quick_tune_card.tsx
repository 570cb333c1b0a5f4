// The Quick Tune card: the small always-on-top window's view. It only reads and writes the store.
import { useShallow } from "zustand/react/shallow";
import { currentTune, useAppStore } from "../store/app_store";
import { library } from "../tuning/builtin_library";
import { upmixStyles } from "../tuning/tables";
import { boostSteps, volumeRange } from "./dock";
import { dragRegion } from "./top_bar";
import { finiteOr0, signedDb, volumePercent } from "./volume_text";
import { WindowControls } from "./window_controls";

/** The tune's two 0..100 sliders. */
const tuneSliders: readonly { key: "selfGun" | "bassCut"; label: string }[] = [
  { key: "selfGun", label: "Self Gun" },
  { key: "bassCut", label: "Bass cut" },
];

interface SliderRowProps {
  label: string;
  min: number;
  max: number;
  step: number;
  value: number;
  shown: string;
  title?: string;
  onChange(value: number): void;
}

function SliderRow({ label, min, max, step, value, shown, title, onChange }: SliderRowProps) {
  return (
    <div className="slider">
      <span>{label}</span>
      <input
        type="range"
        aria-label={label}
        min={min}
        max={max}
        step={step}
        value={value}
        onChange={(e) => onChange(Number(e.target.value))}
      />
      <output title={title}>{shown}</output>
    </div>
  );
}

export function QuickTuneCard() {
  const state = useAppStore(
    useShallow((s) => ({
      tunes: s.tunes,
      game: s.game,
      active: s.active,
      gainDb: s.gainDb,
      eqMode: s.eqMode,
      boostDb: s.boostDb,
      set: s.set,
      setTune: s.setTune,
    })),
  );
  const lib = library();
  const tune = currentTune(state);
  const { set, setTune } = state;
  const active = state.active === true;
  const gainDb = finiteOr0(state.gainDb);
  return (
    <div className="quick">
      <div className="qbar" {...dragRegion}>
        <div className="brand" {...dragRegion}>
          <img src="/logo.svg" alt="" />
          Quick Tune
        </div>
        <div className="grow" {...dragRegion} />
        <button
          className={active ? "toggle on" : "toggle"}
          title="Audio on/off"
          aria-label="Audio on/off"
          onClick={() => set({ active: !active })}
        />
        <WindowControls compact />
      </div>
      <label className="muted small">Game</label>
      <select aria-label="Game" value={state.game} onChange={(e) => set({ game: e.target.value })}>
        {lib.games.map((g) => (
          <option key={g.id} value={g.id}>
            {g.name}
          </option>
        ))}
      </select>
      <label className="muted small">
        Tuning style{state.eqMode === "none" ? " · off (No EQ is on)" : ""}
      </label>
      <div className="chips">
        {lib.styles.map((s) => (
          <button
            key={s.id}
            className={s.id === tune.style ? "chip on" : "chip"}
            onClick={() => setTune({ style: s.id })}
          >
            {s.name}
          </button>
        ))}
      </div>
      {tuneSliders.map(({ key, label }) => {
        const value = finiteOr0(tune[key]);
        return (
          <SliderRow
            key={key}
            label={label}
            min={0}
            max={100}
            step={1}
            value={value}
            shown={String(value)}
            onChange={(v) => setTune({ [key]: v })}
          />
        );
      })}
      <label className="muted small">Dodova+ (stereo games)</label>
      <select
        aria-label="Dodova+"
        value={typeof tune.upmix === "string" ? tune.upmix : "off"}
        onChange={(e) => setTune({ upmix: e.target.value })}
      >
        {upmixStyles.map((u) => (
          <option key={u.id} value={u.id}>
            {u.name}
          </option>
        ))}
      </select>
      <SliderRow
        label="Volume"
        {...volumeRange}
        value={gainDb}
        shown={volumePercent(gainDb) + "%"}
        title={signedDb(gainDb) + " dB"}
        onChange={(v) => set({ gainDb: v })}
      />
      <div className="row between">
        <span>Boost</span>
        <div className="seg">
          {boostSteps.map((b) => (
            <button
              key={b.label}
              className={b.db === state.boostDb ? "on" : undefined}
              onClick={() => set({ boostDb: b.db })}
            >
              {b.label}
            </button>
          ))}
        </div>
      </div>
    </div>
  );
}
