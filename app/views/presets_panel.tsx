// The presets section of the Tune page: curated and saved presets as cards, saving the current
// tune, share codes to copy and to import, and a preview of a preset's curve on hover.
import { Fragment, useState } from "react";
import { appStore, currentTune, useAppStore } from "../store/app_store";
import type { Preset } from "../store/app_types";
import { library } from "../tuning/builtin_library";
import {
  decodePresetCode,
  encodePresetCode,
  miniCurvePoints,
  newPresetId,
  presetBadge,
  presetSoundLine,
  presetStyleLine,
} from "../tuning/preset_code";

export interface PresetsPanelProps {
  apply(preset: Preset): void;
  preview?(preset: Preset | null): void;
}

type Filter = "all" | "curated" | "saved";
const filters: readonly Filter[] = ["all", "curated", "saved"];

const notACode = "That is not a Korvane preset code.";

export function MiniCurve({ preset, game }: { preset: Preset; game: string }) {
  return (
    <svg className="mini-curve" viewBox="0 0 100 28" preserveAspectRatio="none" aria-hidden="true">
      <line x1="0" y1="14" x2="100" y2="14" />
      <polyline points={miniCurvePoints(preset.tune, game)} />
    </svg>
  );
}

const badgeTitles = {
  active: "This preset is playing now",
  mod: "Loaded earlier and changed since: click to load it again",
  none: "Click to load · hover to preview its curve on the graph",
};

interface CardProps {
  preset: Preset;
  game: string;
  badge: "active" | "mod" | null;
  apply(preset: Preset): void;
  preview?(preset: Preset | null): void;
  copy(preset: Preset): void;
  remove(preset: Preset): void;
}

function PresetCard({ preset, game, badge, apply, preview, copy, remove }: CardProps) {
  const cls = "preset" + (badge === "active" ? " on" : badge === "mod" ? " mod" : "");
  return (
    <div
      role="button"
      tabIndex={0}
      className={cls}
      aria-pressed={badge === "active"}
      title={badgeTitles[badge ?? "none"]}
      onClick={() => apply(preset)}
      onKeyDown={(e) => {
        if (e.target === e.currentTarget && (e.key === "Enter" || e.key === " ")) {
          e.preventDefault();
          apply(preset);
        }
      }}
      onMouseEnter={preview ? () => preview(preset) : undefined}
      onMouseLeave={preview ? () => preview(null) : undefined}
    >
      <div className="row between">
        <span className="row">
          <span className="tag">{preset.curated ? "Curated" : "Saved"}</span>
          {badge === "active" ? <span className="badge-active">Active</span> : null}
          {badge === "mod" ? <span className="badge-mod">Modified</span> : null}
        </span>
        <span className="row" style={{ gap: 0 }}>
          <button
            className="icon"
            title="Copy share code"
            onClick={(e) => {
              e.stopPropagation();
              copy(preset);
            }}
          >
            ⇪
          </button>
          {preset.curated ? null : (
            <button
              className="icon"
              title="Delete"
              onClick={(e) => {
                e.stopPropagation();
                remove(preset);
              }}
            >
              ✕
            </button>
          )}
        </span>
      </div>
      <div className="pname">{preset.name}</div>
      <MiniCurve preset={preset} game={game} />
      <div className="small muted">{presetStyleLine(preset.tune)}</div>
      <div className="small muted">
        {presetSoundLine(preset)
          .split(" · ")
          .map((part, i) => (
            // Each part stays on one line: a wrap falls between parts, never inside one.
            <Fragment key={i}>
              {i > 0 ? " · " : ""}
              <span className="nowrap">{part}</span>
            </Fragment>
          ))}
      </div>
    </div>
  );
}

function savedPresets(): Preset[] {
  const list = appStore().getState().presets;
  return Array.isArray(list) ? list : [];
}

export function PresetsPanel({ apply, preview }: PresetsPanelProps) {
  const [filter, setFilter] = useState<Filter>("all");
  const [saveOpen, setSaveOpen] = useState(false);
  const [saveName, setSaveName] = useState("");
  const [importOpen, setImportOpen] = useState(false);
  const [code, setCode] = useState("");
  const [message, setMessage] = useState("");
  const stored = useAppStore((s) => s.presets);
  const tune = useAppStore(currentTune);
  const game = useAppStore((s) => s.game);
  const boostDb = useAppStore((s) => s.boostDb);
  const lastPresetId = useAppStore((s) => s.lastPresetId);
  const curated = library().presets;
  const saved = Array.isArray(stored) ? stored : [];
  const shown =
    filter === "curated" ? curated : filter === "saved" ? saved : [...curated, ...saved];

  const save = () => {
    const name = saveName.trim();
    if (name === "") return;
    const s = appStore().getState();
    const list = savedPresets();
    const preset: Preset = {
      id: newPresetId([...curated, ...list]),
      name,
      curated: false,
      tune: { ...currentTune(s) },
      gainDb: s.gainDb,
      boostDb: s.boostDb,
    };
    s.set({ presets: [...list, preset] });
    setSaveName("");
    setSaveOpen(false);
    setMessage("Saved.");
  };

  const importCode = () => {
    const decoded = decodePresetCode(code);
    if (!decoded) {
      setMessage(notACode);
      return;
    }
    const list = savedPresets();
    const preset: Preset = { id: newPresetId([...curated, ...list]), curated: false, ...decoded };
    appStore()
      .getState()
      .set({ presets: [...list, preset] });
    setCode("");
    setImportOpen(false);
    setMessage(`Imported "${preset.name}".`);
  };

  const copy = async (preset: Preset) => {
    const text = encodePresetCode(preset);
    try {
      await navigator.clipboard.writeText(text);
      setMessage(`Share code for "${preset.name}" copied. Paste it into Import on another PC.`);
    } catch {
      setCode(text);
      setImportOpen(true);
      setMessage("Copy the code below.");
    }
  };

  const remove = (preset: Preset) => {
    appStore()
      .getState()
      .set({ presets: savedPresets().filter((p) => p.id !== preset.id) });
  };

  return (
    <section className="panel">
      <div className="row between">
        <div className="row wrap" style={{ flex: "1 1 0", minWidth: 0 }}>
          <h2 style={{ margin: 0 }}>
            Presets <span className="muted">({shown.length})</span>
          </h2>
          <div className="seg">
            {filters.map((f) => (
              <button
                key={f}
                className={f === filter ? "on" : undefined}
                onClick={() => setFilter(f)}
              >
                {f[0]!.toUpperCase() + f.slice(1)}
              </button>
            ))}
          </div>
          {message !== "" ? <span className="small muted">{message}</span> : null}
        </div>
        <div className="row">
          <button
            onClick={() => {
              setImportOpen(!importOpen);
              setSaveOpen(false);
            }}
          >
            Import
          </button>
          <button
            className="gold"
            onClick={() => {
              setSaveOpen(!saveOpen);
              setImportOpen(false);
            }}
          >
            + Save
          </button>
        </div>
      </div>
      {saveOpen ? (
        <div className="row" style={{ marginTop: 10 }}>
          <input
            autoFocus
            style={{ flex: 1 }}
            placeholder="Name for the current tune"
            value={saveName}
            onChange={(e) => setSaveName(e.target.value)}
            onKeyDown={(e) => {
              if (e.key === "Enter") save();
            }}
          />
          <button className="primary" disabled={saveName.trim() === ""} onClick={save}>
            Save
          </button>
        </div>
      ) : null}
      {importOpen ? (
        <div className="row" style={{ marginTop: 10 }}>
          <input
            autoFocus
            style={{ flex: 1 }}
            placeholder="Paste a preset code (KORVANE-PRESET:…)"
            value={code}
            onChange={(e) => setCode(e.target.value)}
            onKeyDown={(e) => {
              if (e.key === "Enter") importCode();
            }}
          />
          <button className="primary" disabled={code.trim() === ""} onClick={importCode}>
            Import
          </button>
        </div>
      ) : null}
      {shown.length === 0 ? (
        <div className="empty" style={{ marginTop: 12 }}>
          No saved presets yet. Press + Save to keep the current tune.
        </div>
      ) : (
        <div className="preset-row">
          {shown.map((p, i) => (
            <PresetCard
              key={i + ":" + p.id}
              preset={p}
              game={game}
              badge={presetBadge(p, tune, boostDb, lastPresetId)}
              apply={apply}
              preview={preview}
              copy={(x) => void copy(x)}
              remove={remove}
            />
          ))}
        </div>
      )}
    </section>
  );
}
