import { beforeEach, describe, expect, it, vi } from "vitest";
import {
  createAppStore,
  currentTune,
  defaultFields,
  followStorageEvents,
  stateKey,
} from "./app_store";
import { migrateFormerKeys, migratedMarkerKey } from "./former_keys";

const stored = (state: Record<string, unknown>, version: unknown = 2) =>
  JSON.stringify({ state, version });

/** A local storage of its own that counts writes. */
class MemoryStorage implements Storage {
  private map = new Map<string, string>();
  writes: [string, string][] = [];
  get length() {
    return this.map.size;
  }
  clear() {
    this.map.clear();
  }
  getItem(k: string) {
    return this.map.has(k) ? this.map.get(k)! : null;
  }
  key(i: number) {
    return [...this.map.keys()][i] ?? null;
  }
  removeItem(k: string) {
    this.map.delete(k);
  }
  setItem(k: string, v: string) {
    this.writes.push([k, v]);
    this.map.set(k, String(v));
  }
}

describe("store", () => {
  let ls: MemoryStorage;
  beforeEach(() => {
    ls = new MemoryStorage();
  });
  const make = () => createAppStore(() => ls);

  it("starts from the defaults and writes nothing until a stored field changes", () => {
    const s = make();
    const {
      set: _s,
      setTune: _t,
      setSettings: _x,
      addHeadphone: _a,
      removeHeadphone: _r,
      updateTap: _u,
      ...fields
    } = s.getState();
    expect(fields).toEqual(defaultFields());
    expect(fields.settings).toEqual({
      loopback: "",
      capture: "",
      output: "",
      shared: true,
      raw: false,
      block: 32,
      targetMs: 2.5,
      hrirDir: "",
      startWithWindows: false,
    });
    s.getState().set({ relayError: "x", muted: true, hudOn: true });
    expect(ls.writes).toEqual([]);
    s.getState().set({ gainDb: -3 });
    expect(ls.writes).toHaveLength(1);
    const copy = JSON.parse(ls.getItem(stateKey)!);
    expect(copy.version).toBe(2);
    expect(copy.state.gainDb).toBe(-3);
    expect(Object.keys(copy.state)).not.toContain("muted");
    expect(Object.keys(copy.state)).not.toContain("status");
    expect(Object.keys(copy.state)).not.toContain("set");
  });

  it.each<[string, unknown, Record<string, unknown>, boolean]>([
    ["version 0", 0, { hrir: "kemar", shared: true }, true],
    ["version 1", 1, { hrir: "synthetic", shared: true }, true],
    ["version 2", 2, { hrir: "synthetic", shared: false }, false],
    ["version 3", 3, { hrir: "synthetic", shared: false }, true],
    ["a text version", "1", { hrir: "synthetic", shared: false }, false],
    ["no version", undefined, { hrir: "synthetic", shared: false }, false],
  ])("loads a copy of %s", (_name, version, expected, writtenBack) => {
    ls.setItem(
      stateKey,
      stored(
        {
          tunes: { cs2: { style: "comp", selfGun: 1, bassCut: 2, hrir: "synthetic" } },
          settings: { shared: false, block: 64 },
        },
        version,
      ),
    );
    ls.writes = [];
    const s = make().getState();
    expect(s.tunes.cs2!.hrir).toBe(expected.hrir);
    expect(s.settings.shared).toBe(expected.shared);
    expect(s.settings.block).toBe(64);
    expect(ls.writes.length).toBe(writtenBack ? 1 : 0);
    if (writtenBack) expect(JSON.parse(ls.getItem(stateKey)!).version).toBe(2);
  });

  it.each([0, 1])("keeps the default settings of a version %s copy that has none", (version) => {
    ls.setItem(stateKey, stored({ gainDb: -2 }, version));
    const s = make().getState();
    expect(s.gainDb).toBe(-2);
    expect(s.settings).toEqual(defaultFields().settings);
  });

  it("writes each changed copy once, so a later unstored change cannot undo the other window", () => {
    const main = make();
    main.getState().set({ gainDb: -3 });
    expect(ls.writes).toHaveLength(1);
    const card = make();
    card.getState().set({ gainDb: -7 });
    expect(ls.writes).toHaveLength(2);
    // The main window's status poll comes before it has seen the card's write.
    main.getState().set({ status: null, relayError: "x" });
    main.getState().set({ muted: true });
    expect(ls.writes).toHaveLength(2);
    expect(JSON.parse(ls.getItem(stateKey)!).state.gainDb).toBe(-7);
  });

  it("merges the stored copy at the top level only", () => {
    ls.setItem(
      stateKey,
      stored({
        game: "cs2",
        settings: { output: "Headphones" },
        muted: true,
        status: { state: "x" },
        set: 5,
      }),
    );
    const s = make();
    const st = s.getState();
    expect(st.game).toBe("cs2");
    expect(st.tab).toBe("tune");
    expect(st.settings).toEqual({ output: "Headphones" });
    expect("hrirDir" in st.settings).toBe(false);
    expect(st.muted).toBe(false);
    expect(st.status).toBe(null);
    expect(typeof st.set).toBe("function");
  });

  it.each<[string, unknown, unknown]>([
    ["eqMode", "target", "target"],
    ["eqMode", "loud", "eq"],
    ["hpView", "grid", "grid"],
    ["hpView", 3, "cards"],
    ["hudLayout", "corner", "corner"],
    ["hudLayout", "Card", "card"],
    ["gameMode", "universal", "universal"],
    ["gameMode", null, "tunes"],
  ])("takes a stored %s of %j only when it is one of its words", (key, value, expected) => {
    ls.setItem(stateKey, stored({ [key]: value }));
    expect((make().getState() as unknown as Record<string, unknown>)[key]).toBe(expected);
  });

  it("ignores a copy that is not JSON and overwrites it with the next stored change", () => {
    ls.setItem(stateKey, "{oops");
    ls.writes = [];
    const s = make();
    expect(s.getState().game).toBe("general");
    s.getState().set({ status: null, relayError: "poll" });
    expect(ls.getItem(stateKey)).toBe("{oops");
    s.getState().set({ tab: "help" });
    expect(JSON.parse(ls.getItem(stateKey)!).state.tab).toBe("help");
  });

  it("works in memory when storage cannot be reached", () => {
    const broken = () => {
      throw new Error("denied");
    };
    const s = createAppStore(broken as unknown as () => Storage);
    s.getState().set({ gainDb: 2 });
    expect(s.getState().gainDb).toBe(2);
  });

  it("applies the actions", () => {
    const s = make();
    const a = s.getState();
    a.set({ game: "cs2" });
    s.getState().setTune({ selfGun: 50 });
    expect(s.getState().tunes).toEqual({
      cs2: { style: "natural", selfGun: 50, bassCut: 0, hrir: "kemar" },
    });
    s.getState().setTune({ bassCut: 10 });
    s.getState().set({ game: "r6" });
    expect(currentTune(s.getState())).toEqual({
      style: "natural",
      selfGun: 0,
      bassCut: 0,
      hrir: "kemar",
    });
    expect(s.getState().tunes.cs2).toEqual({
      style: "natural",
      selfGun: 50,
      bassCut: 10,
      hrir: "kemar",
    });

    s.getState().setSettings({ output: "Phones" });
    expect(s.getState().settings.output).toBe("Phones");
    expect(s.getState().settings.block).toBe(32);

    s.getState().addHeadphone({ name: "A", source: "oratory1990", eqText: "1", kind: "over-ear" });
    s.getState().addHeadphone({ name: "B", eqText: "2", kind: "in-ear" });
    expect(s.getState().headphones[1]).toEqual({
      name: "B",
      eqText: "2",
      kind: "in-ear",
      id: "B|custom",
    });
    s.getState().addHeadphone({ name: "C", source: "", eqText: "3", kind: "earbud" });
    s.getState().addHeadphone({ name: "A", source: "oratory1990", eqText: "4", kind: "over-ear" });
    expect(s.getState().headphones.map((h) => [h.id, h.eqText])).toEqual([
      ["B|custom", "2"],
      ["C|", "3"],
      ["A|oratory1990", "4"],
    ]);
    expect(s.getState().activeHeadphone).toBe("A|oratory1990");
    s.getState().removeHeadphone("B|custom");
    expect(s.getState().activeHeadphone).toBe("A|oratory1990");
    s.getState().removeHeadphone("A|oratory1990");
    expect(s.getState().activeHeadphone).toBe(null);
    expect(s.getState().headphones.map((h) => h.id)).toEqual(["C|"]);
  });

  it("follows the other window through the storage event, keeping its own unstored fields", () => {
    const main = make();
    const card = make();
    const stop = followStorageEvents(main);
    main.getState().set({ muted: true, relayError: "offline" });
    card.getState().set({ gainDb: -7 });
    // The main window's status poll between the card's write and the event must not undo it.
    main.getState().set({ status: null, relayError: "still offline" });
    expect(JSON.parse(ls.getItem(stateKey)!).state.gainDb).toBe(-7);
    window.dispatchEvent(new StorageEvent("storage", { key: "other-key" }));
    expect(main.getState().gainDb).toBe(0);
    window.dispatchEvent(new StorageEvent("storage", { key: stateKey }));
    expect(main.getState().gainDb).toBe(-7);
    expect(main.getState().muted).toBe(true);
    expect(main.getState().relayError).toBe("still offline");
    expect(card.getState().muted).toBe(false);
    ls.writes = [];
    main.getState().set({ status: null });
    expect(ls.writes).toEqual([]);
    stop();
  });
});

describe("migrateFormerKeys", () => {
  let ls: MemoryStorage;
  beforeEach(() => {
    ls = new MemoryStorage();
  });

  it("copies the former keys once and leaves existing keys alone", () => {
    ls.setItem("brimvale-state", stored({ game: "apex" }));
    ls.setItem("brimvale-tips-hidden", "1");
    ls.setItem("korvane-tips-hidden", "");
    ls.setItem("Brimvale-x", "a");
    ls.setItem("brimvalex", "b");
    migrateFormerKeys(ls);
    expect(ls.getItem("korvane-state")).toBe(stored({ game: "apex" }));
    expect(ls.getItem("korvane-tips-hidden")).toBe("");
    expect(ls.getItem("brimvale-state")).not.toBe(null);
    expect(ls.getItem("korvane-x")).toBe(null);
    expect(ls.getItem(migratedMarkerKey)).toBe("1");
    expect(createAppStore(() => ls).getState().game).toBe("apex");

    ls.setItem("brimvale-razoverez", "{}");
    migrateFormerKeys(ls);
    expect(ls.getItem("korvane-razoverez")).toBe(null);
  });

  it("runs again at the next load when storage fails", () => {
    ls.setItem("brimvale-state", "x");
    const failing = Object.create(ls) as MemoryStorage;
    failing.setItem = vi.fn(() => {
      throw new Error("quota");
    });
    migrateFormerKeys(failing);
    expect(ls.getItem(migratedMarkerKey)).toBe(null);
    migrateFormerKeys(ls);
    expect(ls.getItem("korvane-state")).toBe("x");
  });

  it("runs when the marker is empty", () => {
    ls.setItem(migratedMarkerKey, "");
    ls.setItem("brimvale-feed-libraries", "[]");
    migrateFormerKeys(ls);
    expect(ls.getItem("korvane-feed-libraries")).toBe("[]");
  });
});
