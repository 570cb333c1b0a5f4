// The AutoEQ page: find a headphone in the AutoEq index, see its measurement, its target and
// the corrected response, edit the correction or import an own one, and keep it in My
// Headphones.
import { useMemo, useState } from "react";
import { searchAutoEq, smartPick, type AutoEqType, type PickedEntry } from "../autoeq/autoeq_index";
import { useAutoEqProfile } from "../hooks/use_auto_eq_profile";
import { useAppStore } from "../store/app_store";
import { autoEqGrid, autoEqSeries, checkEqText } from "./auto_eq_series";
import { FrGraph } from "./fr_graph";
import { graphRate } from "./fr_scale";

const types: readonly { value: AutoEqType; text: string }[] = [
  { value: "all", text: "All" },
  { value: "over-ear", text: "Over-ear" },
  { value: "in-ear", text: "In-ear" },
  { value: "earbud", text: "Earbuds" },
];

const kinds: readonly { value: string; text: string }[] = [
  { value: "over-ear", text: "Over-ear" },
  { value: "in-ear", text: "In-ear" },
  { value: "earbud", text: "Earbuds" },
];

const peqPlaceholder = [
  "Preamp: -6.0 dB",
  "Filter 1: ON LSC Fc 105 Hz Gain 4.5 dB Q 0.70",
  "Filter 2: ON PK Fc 3000 Hz Gain -2.0 dB Q 1.40",
].join("\n");

function droppedNote(dropped: string[]): string {
  const which = dropped.join(", ");
  return `Left out, the audio engine cannot run ${dropped.length === 1 ? "it" : "them"} (a frequency below 1 Hz, a Q of 0 or a value that is no number): ${which}`;
}

function ResultRow({ row, on, pick }: { row: PickedEntry; on: boolean; pick(): void }) {
  let detail = row.s;
  if (row.r !== undefined) detail += " · " + row.r;
  if (row.more > 0) detail += " · +" + row.more + " more";
  return (
    <button className={on ? "result on" : "result"} title={row.n + " · " + detail} onClick={pick}>
      <span className="rname">{row.n}</span>
      <span className="rsource small muted">{detail}</span>
    </button>
  );
}

/** A pick whose profile could not be downloaded for want of a connection: what to do instead. */
function Offline({ model, retry, importOwn }: { model: string; retry(): void; importOwn(): void }) {
  return (
    <div className="notice row" style={{ marginTop: 10 }}>
      <span className="grow">
        The profile of {model} could not be downloaded: there is no internet connection.
      </span>
      <button onClick={retry}>Retry</button>
      <button onClick={importOwn}>Import my own EQ</button>
    </div>
  );
}

export function AutoEqPage() {
  const headphones = useAppStore((s) => s.headphones);
  const rate = useAppStore((s) => graphRate(s.status));
  const addHeadphone = useAppStore((s) => s.addHeadphone);
  const set = useAppStore((s) => s.set);

  const profile = useAutoEqProfile();
  const { index, picked, importMode, eqText, curves, loading, error, offline } = profile;
  const { pick, load, enterImport, setEqText } = profile;
  const [query, setQuery] = useState("");
  const [type, setType] = useState<AutoEqType>("all");
  const [smart, setSmart] = useState(true);
  const [importName, setImportName] = useState("");
  const [importKind, setImportKind] = useState("over-ear");

  const rows = useMemo<PickedEntry[]>(() => {
    if (!index) return [];
    const found = searchAutoEq(index, query, type);
    return smart ? smartPick(found) : found.map((e) => ({ ...e, more: 0 }));
  }, [index, query, type, smart]);

  const series = useMemo(() => autoEqSeries(eqText, curves, rate), [eqText, curves, rate]);
  const check = useMemo(() => checkEqText(eqText), [eqText]);

  const list = Array.isArray(headphones) ? headphones : [];
  const saved = picked ? list.find((h) => h.id === picked.n + "|" + picked.s) : undefined;
  const edited =
    saved !== undefined && eqText.trim() !== "" && eqText.trim() !== saved.eqText.trim();
  const inMyHeadphones = !importMode && saved !== undefined;
  const buttonText = inMyHeadphones
    ? edited
      ? "Update My Headphones"
      : "In My Headphones"
    : "Add to My Headphones";
  const disabled =
    !check.valid ||
    (inMyHeadphones && !edited) ||
    (importMode && importName.trim() === "") ||
    (!importMode && !picked);

  const add = () => {
    if (disabled) return;
    if (importMode) {
      addHeadphone({ name: importName.trim(), source: "custom", eqText, kind: importKind });
    } else if (picked) {
      addHeadphone({
        name: picked.n,
        source: picked.s,
        path: picked.p,
        eqText,
        kind: picked.t,
      });
    } else return;
    set({ eqMode: "eq", tab: "tune" });
  };

  // A downloaded pick keeps its editor when its text is emptied, so that another can be pasted.
  const downloaded = picked !== null && !loading && error === "" && offline === null;
  const heading = importMode
    ? "Import your own EQ"
    : picked
      ? picked.n + " — " + picked.s
      : "Frequency response";

  return (
    <div className="tune-grid" style={{ gridTemplateColumns: "380px 1fr" }}>
      <section className="panel">
        <h2>Find your headphones</h2>
        <input
          className="search"
          autoFocus
          placeholder={
            index
              ? "Search " + index.length.toLocaleString() + " AutoEq profiles…"
              : "Loading AutoEq profiles…"
          }
          value={query}
          onChange={(e) => setQuery(e.target.value)}
        />
        <div className="row between" style={{ marginTop: 8 }}>
          <div className="seg">
            {types.map((t) => (
              <button
                key={t.value}
                className={t.value === type ? "on" : undefined}
                onClick={() => setType(t.value)}
              >
                {t.text}
              </button>
            ))}
          </div>
          <button
            className={smart ? "sel" : undefined}
            title="One row per model with the most trusted measurement; off shows every measurement"
            onClick={() => setSmart(!smart)}
          >
            Smart Pick
          </button>
        </div>
        <div className="results">
          {rows.map((row, i) => (
            <ResultRow
              key={i + ":" + row.p}
              row={row}
              on={!importMode && picked !== null && row.p === picked.p}
              pick={() => pick(row)}
            />
          ))}
          {index && rows.length === 0 ? <div className="empty">No match</div> : null}
        </div>
        <button
          className={importMode ? "sel" : undefined}
          style={{ width: "100%", marginTop: 10 }}
          onClick={enterImport}
        >
          Import my own EQ (ParametricEQ text)
        </button>
        <p className="small muted">
          Profiles from the AutoEq project (MIT licence). Downloaded from GitHub when you pick one.
        </p>
      </section>
      <section className="panel">
        <div className="row between">
          <h2 style={{ margin: 0 }}>{heading}</h2>
          <button className="primary" disabled={disabled} onClick={add}>
            {buttonText}
          </button>
        </div>
        {error !== "" ? <div className="error">{error}</div> : null}
        {loading ? <div className="muted">Downloading…</div> : null}
        {offline !== null && picked !== null ? (
          <Offline model={offline} retry={() => load(picked)} importOwn={enterImport} />
        ) : null}
        {series.length > 0 ? (
          <FrGraph freqs={autoEqGrid} series={series} range={[-20, 15]} height={340} />
        ) : !loading && offline === null ? (
          <div className="empty" style={{ marginTop: 10 }}>
            Pick a headphone to see its measurement and correction.
          </div>
        ) : null}
        {importMode ? (
          <div className="row" style={{ marginTop: 4, marginBottom: 10 }}>
            <input
              style={{ flex: 1 }}
              placeholder="Headphone name"
              value={importName}
              onChange={(e) => setImportName(e.target.value)}
            />
            <select
              aria-label="Headphone type"
              value={importKind}
              onChange={(e) => setImportKind(e.target.value)}
            >
              {kinds.map((k) => (
                <option key={k.value} value={k.value}>
                  {k.text}
                </option>
              ))}
            </select>
          </div>
        ) : null}
        {eqText !== "" || importMode || downloaded ? (
          <>
            <div className="row between wrap" style={{ marginTop: 12 }}>
              <span className="small muted">
                PEQ bands (ParametricEQ format). Edit a value to try your own correction.
              </span>
              {eqText !== "" && !check.valid ? (
                <span className="small error">Not a valid ParametricEQ text</span>
              ) : null}
            </div>
            {check.dropped.length > 0 ? (
              <div className="small warnc">{droppedNote(check.dropped)}</div>
            ) : null}
            <textarea
              className="peq"
              spellCheck={false}
              placeholder={peqPlaceholder}
              value={eqText}
              onChange={(e) => setEqText(e.target.value)}
            />
          </>
        ) : null}
      </section>
    </div>
  );
}
