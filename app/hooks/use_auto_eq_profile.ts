// The AutoEQ page's profile: the AutoEq index, the headphone picked from it (or the import of an
// own EQ), its downloads and the correction being edited. Only the latest pick's downloads may
// change it; a download that a later pick, the import or leaving the page overtook is dropped.
import { useEffect, useRef, useState } from "react";
import {
  fetchCsvCurves,
  fetchPeqText,
  NoConnection,
  type AutoEqCurves,
} from "../autoeq/autoeq_downloads";
import { loadAutoEqIndex, type AutoEqEntry, type PickedEntry } from "../autoeq/autoeq_index";

export interface AutoEqProfileState {
  picked: PickedEntry | null;
  importMode: boolean;
  eqText: string;
  curves: AutoEqCurves | null;
  loading: boolean;
  error: string;
  /** The model whose download found no connection (shown with Retry and the import), or none. */
  offline: string | null;
}

export interface AutoEqProfile extends AutoEqProfileState {
  index: AutoEqEntry[] | null;
  /** Picks a row; the row already shown is left as it is. */
  pick(row: PickedEntry): void;
  /** Downloads the row's profile (again). */
  load(row: PickedEntry): void;
  enterImport(): void;
  setEqText(text: string): void;
}

const nothingPicked: AutoEqProfileState = {
  picked: null,
  importMode: false,
  eqText: "",
  curves: null,
  loading: false,
  error: "",
  offline: null,
};

/** A failure as the error line shows it: "Error: " and its text. */
export function failureText(reason: unknown): string {
  if (reason instanceof Error) return String(reason);
  return "Error: " + String(reason);
}

export function useAutoEqProfile(): AutoEqProfile {
  const [index, setIndex] = useState<AutoEqEntry[] | null>(null);
  const [state, setState] = useState<AutoEqProfileState>(nothingPicked);
  // The pick whose downloads may still change the page; any other result is dropped.
  const currentPick = useRef(0);
  const change = (fields: Partial<AutoEqProfileState>) => setState((s) => ({ ...s, ...fields }));

  useEffect(() => {
    let shown = true;
    loadAutoEqIndex().then(
      (list) => shown && setIndex(list),
      (reason: unknown) => shown && change({ error: failureText(reason) }),
    );
    return () => {
      shown = false;
      currentPick.current++;
    };
  }, []);

  const load = (row: PickedEntry) => {
    const token = ++currentPick.current;
    setState({ ...nothingPicked, picked: row, loading: true });
    const table = fetchCsvCurves(row).then(
      (c) => (c.freq.length > 0 ? c : null),
      () => null,
    );
    Promise.all([fetchPeqText(row), table]).then(
      ([text, c]) => {
        if (token !== currentPick.current) return;
        change({ eqText: text, curves: c, loading: false });
      },
      (reason: unknown) => {
        if (token !== currentPick.current) return;
        if (reason instanceof NoConnection) change({ offline: row.n, loading: false });
        else change({ error: failureText(row.n + ": " + String(reason)), loading: false });
      },
    );
  };

  const pick = (row: PickedEntry) => {
    if (!state.importMode && row === state.picked) return;
    load(row);
  };

  const enterImport = () => {
    currentPick.current++;
    setState({ ...nothingPicked, importMode: true });
  };

  return {
    ...state,
    index,
    pick,
    load,
    enterImport,
    setEqText: (text) => change({ eqText: text }),
  };
}
