// The first panel of the Tune page: the kept headphone corrections, the one applied, the
// correction mode and the way the cards are laid out.
import { useShallow } from "zustand/react/shallow";
import { useAppStore } from "../store/app_store";
import type { AppState, Headphone, HeadphoneView } from "../store/app_types";

const views: readonly { value: HeadphoneView; text: string }[] = [
  { value: "cards", text: "Cards" },
  { value: "grid", text: "Grid" },
  { value: "list", text: "List" },
];

const kindLabels: Readonly<Record<string, string>> = {
  "over-ear": "Headphone",
  "in-ear": "IEM",
  earbud: "Earbuds",
};

export function kindLabel(kind: string): string {
  return Object.prototype.hasOwnProperty.call(kindLabels, kind) ? kindLabels[kind]! : kind;
}

export function activeHeadphoneOf(
  state: Pick<AppState, "headphones" | "activeHeadphone">,
): Headphone | null {
  const list = Array.isArray(state.headphones) ? state.headphones : [];
  return list.find((h) => h.id === state.activeHeadphone) ?? null;
}

/** The status chip: its text and whether it shows an applied correction. */
export function headphoneChip(state: Pick<AppState, "headphones" | "activeHeadphone" | "eqMode">): {
  text: string;
  ok: boolean;
} {
  const active = activeHeadphoneOf(state);
  if (active && state.eqMode === "eq") return { text: "EQ on · " + active.name, ok: true };
  if (state.eqMode === "none") return { text: "No EQ (flat)", ok: false };
  if (state.eqMode === "target") return { text: "Target only", ok: false };
  return { text: "No headphone picked", ok: false };
}

export function MyHeadphonesPanel() {
  const state = useAppStore(
    useShallow((s) => ({
      headphones: s.headphones,
      activeHeadphone: s.activeHeadphone,
      eqMode: s.eqMode,
      hpView: s.hpView,
      game: s.game,
      showFr: s.showFr,
      set: s.set,
      removeHeadphone: s.removeHeadphone,
    })),
  );
  const { set, removeHeadphone } = state;
  const list = Array.isArray(state.headphones) ? state.headphones : [];
  const active = activeHeadphoneOf(state);
  const chip = headphoneChip(state);
  const view = state.hpView;
  return (
    <section className="panel">
      <div className="row between wrap">
        <div className="row">
          <h2 style={{ margin: 0 }}>
            My Headphones <span className="muted">({list.length})</span>
          </h2>
          <span className={chip.ok ? "chip-sm ok" : "chip-sm"}>{chip.text}</span>
          <span className="small muted">
            tune follows {state.game === "general" ? "General" : "the selected game"}
          </span>
        </div>
        <div className="row">
          <div className="seg">
            {views.map((v) => (
              <button
                key={v.value}
                className={v.value === view ? "on" : undefined}
                onClick={() => set({ hpView: v.value })}
              >
                {v.text}
              </button>
            ))}
          </div>
          <button
            className={state.eqMode === "target" ? "sel" : undefined}
            title="Game tune only, no headphone correction"
            onClick={() => set({ eqMode: state.eqMode === "target" ? "eq" : "target" })}
          >
            Target Only
          </button>
          <button
            className={state.eqMode === "none" ? "sel" : undefined}
            title="No EQ at all (binaural only)"
            onClick={() => set({ eqMode: state.eqMode === "none" ? "eq" : "none" })}
          >
            No EQ (Flat)
          </button>
          <button
            className={state.showFr === true ? "sel" : undefined}
            title="Show the frequency response graph"
            onClick={() => set({ showFr: state.showFr !== true })}
          >
            FR
          </button>
          <button className="gold" onClick={() => set({ tab: "autoeq" })}>
            + Add
          </button>
        </div>
      </div>
      <div className={"hp-row " + view}>
        {list.map((h) => (
          <div
            key={h.id}
            role="button"
            tabIndex={0}
            className={h === active ? "hp-card on" : "hp-card"}
            onClick={() => set({ activeHeadphone: h.id, eqMode: "eq" })}
            onKeyDown={(e) => {
              if (e.target === e.currentTarget && (e.key === "Enter" || e.key === " ")) {
                e.preventDefault();
                set({ activeHeadphone: h.id, eqMode: "eq" });
              }
            }}
          >
            <span className="ico">{h.kind === "over-ear" ? "🎧" : "◖◗"}</span>
            <span className="txt">
              <span className="name">{h.name}</span>
              <span className="small muted">
                {kindLabel(h.kind)} · {h.source ? h.source : "custom"}
              </span>
            </span>
            <button
              className="x"
              title="Remove"
              onClick={(e) => {
                e.stopPropagation();
                removeHeadphone(h.id);
              }}
            >
              ✕
            </button>
          </div>
        ))}
        <div
          role="button"
          tabIndex={0}
          className="hp-card add"
          onClick={() => set({ tab: "autoeq" })}
          onKeyDown={(e) => {
            if (e.key === "Enter" || e.key === " ") {
              e.preventDefault();
              set({ tab: "autoeq" });
            }
          }}
        >
          <span className="ico">＋</span>
          <span className="txt">
            <span className="name">Add headphone</span>
            <span className="small muted">Search AutoEQ</span>
          </span>
        </div>
      </div>
    </section>
  );
}
