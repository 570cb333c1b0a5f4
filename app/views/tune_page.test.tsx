import { act } from "react";
import { createRoot, type Root } from "react-dom/client";
import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { appStore, createAppStore, currentTune, setPageStore } from "../store/app_store";
import type { AppFields } from "../store/app_types";
import { TunePage } from "./tune_page";

let root: Root;
let el: HTMLElement;

function show(fields: Partial<AppFields>): HTMLElement {
  setPageStore(createAppStore(() => null));
  appStore().getState().set(fields);
  el = document.createElement("div");
  document.body.append(el);
  root = createRoot(el);
  act(() => root.render(<TunePage />));
  return el;
}

const all = (sel: string) => [...el.querySelectorAll(sel)].map((e) => e.textContent);
const one = (sel: string) => el.querySelector(sel)?.textContent ?? null;
const button = (sel: string, text: string) =>
  [...el.querySelectorAll<HTMLButtonElement>(sel)].find((b) => b.textContent === text)!;
const click = (b: Element) => act(() => (b as HTMLElement).click());
const tune = () => currentTune(appStore().getState());

beforeEach(() => setPageStore(null));
afterEach(() => {
  act(() => root.unmount());
  el.remove();
  setPageStore(null);
});

describe("Tune page", () => {
  it.each<[number, string]>([
    [40, "Medium"],
    [60, "Medium"],
    [90, "Max"],
    [12.5, "Off"],
  ])("Self Gun %d marks %s; a step stores its own value", (selfGun, label) => {
    show({ tunes: { general: { style: "natural", selfGun, bassCut: 0, hrir: "kemar" } } });
    expect(all(".steps button.on")).toEqual([label]);
    click(button(".steps button", "Light"));
    expect(tune().selfGun).toBe(25);
  });

  it.each<[number, number]>([
    [30, 30],
    [0, 50],
  ])("Bass cut On keeps %d as %d; Off stores 0", (bassCut, on) => {
    show({ tunes: { general: { style: "natural", selfGun: 0, bassCut, hrir: "kemar" } } });
    click(button(".three .seg button", "On"));
    expect(tune().bassCut).toBe(on);
    click(button(".three .seg button", "Off"));
    expect(tune().bassCut).toBe(0);
  });

  it("names the library's first game for a game it does not hold, with the Auto advice", () => {
    show({ game: "quake", gameMode: "universal" });
    expect(el.querySelectorAll(".game.on")).toHaveLength(0);
    expect(one("button.outline-red")).toBe("General · in-game audio settings ▾");
    expect(one(".game-panel h2")).toBe(
      "Universal Stereo · turns a stereo game or video into a 7.1 room for General",
    );
    click(el.querySelector("button.outline-red")!);
    expect(one(".advice .fmt")).toBe("format varies");
    expect(all(".advice li")).toHaveLength(3);
  });

  it("marks the first version of a tune without one; its blurb shows only when it has bands", () => {
    show({ game: "cs2", tunes: { cs2: { style: "gone", selfGun: 0, bassCut: 0, hrir: "kemar" } } });
    expect(all(".seg button.on").filter((t) => t === "V1")).toEqual(["V1"]);
    expect(el.querySelectorAll(".style.on")).toHaveLength(0);
    expect(one(".style-row + .small")).toBe("");
    click(button(".seg button", "V2"));
    click(button(".style", "Natural"));
    expect(one(".style-row + .small")).toBe(
      "No colouring beyond your headphone correction · V2: Tighter lows and a little more top for long-range steps",
    );
    expect(one(".game.on .gsub")).toBe("StereoTactical FPS");
  });

  it("switches between the two mode blocks without touching the tune's upmix", () => {
    show({
      tunes: { general: { style: "natural", selfGun: 0, bassCut: 0, hrir: "off", upmix: "wide" } },
    });
    expect(one(".game-panel .row .small.muted")).toBe("Mix: headphones · stereo");
    expect(all(".game-panel .small.muted").includes("Dodova+ Wide")).toBe(true);
    click(button(".seg button", "Universal Stereo"));
    expect(all(".up-row .style.on b")).toEqual(["Wide"]);
    click(button(".seg button", "Game Tunes"));
    expect(tune().upmix).toBe("wide");
    expect(appStore().getState().gameMode).toBe("tunes");
  });

  it("shows the custom-folder error only without a folder, also when the setting is missing", () => {
    show({
      tunes: { general: { style: "natural", selfGun: 0, bassCut: 0, hrir: "custom" } },
      settings: { ...appStore().getState().settings, hrirDir: undefined as never },
    });
    expect(one(".three .error")).toBe("Pick a custom HRIR folder in Settings first.");
    act(() => appStore().getState().setSettings({ hrirDir: "/home/me/hrir" }));
    expect(el.querySelector(".three .error")).toBe(null);
  });
});

describe("My Headphones panel", () => {
  const hp = (name: string, kind = "over-ear") => ({
    id: name + "|Rtings",
    name,
    source: "Rtings",
    eqText: "Filter 1: ON PK Fc 100 Hz Gain 1 dB Q 1\n",
    kind,
  });

  it("with no entries shows the count 0, the add card and no headphone picked", () => {
    show({ headphones: [], eqMode: "eq" });
    expect(one("h2")).toBe("My Headphones (0)");
    expect(all(".hp-card .name")).toEqual(["Add headphone"]);
    expect(one(".chip-sm")).toBe("No headphone picked");
  });

  it("marks no card for an active id that the list does not hold", () => {
    show({ headphones: [hp("A"), hp("B", "earbud")], activeHeadphone: "C|Rtings" });
    expect(el.querySelectorAll(".hp-card.on")).toHaveLength(0);
    expect(one(".chip-sm")).toBe("No headphone picked");
    expect(all(".hp-card .txt .small")).toEqual([
      "Headphone · Rtings",
      "Earbuds · Rtings",
      "Search AutoEQ",
    ]);
  });

  it("in Target only keeps the active card marked; clicking it returns to eq", () => {
    show({ headphones: [hp("A")], activeHeadphone: "A|Rtings", eqMode: "target", game: "cs2" });
    expect(one(".chip-sm")).toBe("Target only");
    expect(one("section .row .small.muted")).toBe("tune follows the selected game");
    click(el.querySelector(".hp-card.on")!);
    expect(appStore().getState().eqMode).toBe("eq");
    expect(one(".chip-sm")).toBe("EQ on · A");
  });
});
