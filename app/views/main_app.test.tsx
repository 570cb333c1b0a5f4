import { act } from "react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { installBridge } from "../bridge";
import { installFakeBridge, type FakeBridge } from "../fake_bridge";
import { startPage } from "../page_start";
import { appStore, setPageStore, stateKey } from "../store/app_store";
import { decideCardRole } from "./window_role";

let root: ReturnType<typeof startPage> | null = null;
let fake: FakeBridge;

function start(label: string, search = ""): HTMLElement {
  fake = installFakeBridge(label);
  fake.on("relay_call", (a) =>
    a.method === "status" ? { state: "off", stats: {}, meters: {} } : true,
  );
  window.history.replaceState(null, "", "/" + search);
  const el = document.createElement("div");
  document.body.append(el);
  act(() => {
    root = startPage(el);
  });
  return el;
}

beforeEach(() => {
  vi.useFakeTimers();
  localStorage.clear();
  setPageStore(null);
});
afterEach(() => {
  act(() => root?.unmount());
  root = null;
  vi.useRealTimers();
  installBridge(null);
  setPageStore(null);
  document.body.innerHTML = "";
});

describe("window role", () => {
  it.each([
    ["card", "", true],
    ["main", "?view=card", true],
    ["", "?view=card&x=1", true],
    ["main", "", false],
    ["", "", false],
    ["hud", "?view=Card", false],
    ["main", "?view=main", false],
  ])("label %j with query %j plays the card role: %s", (label, search, card) => {
    expect(decideCardRole(label, search)).toBe(card);
  });

  it("renders the card view without any engine loop for view=card", async () => {
    const el = start("main", "?view=card");
    await act(() => vi.advanceTimersByTimeAsync(1000));
    expect(el.querySelector(".quick .qbar")).not.toBe(null);
    expect(el.querySelector(".app")).toBe(null);
    expect(fake.calls).toEqual([]);
  });

  it("renders the main frame and supervises the relay in the main window", async () => {
    const el = start("main");
    await act(() => vi.advanceTimersByTimeAsync(700));
    expect(
      [...el.querySelector(".app")!.children].map((c) => c.className || c.tagName.toLowerCase()),
      // (no output chosen yet: the banner asks for the headphones)
    ).toEqual(["topbar", "engine-banner", "main", "dock", "statusbar"]);
    expect(el.querySelector("main .stack .game-panel")).not.toBe(null);
    expect(fake.callsOf("relay_ensure").length).toBeGreaterThan(0);
    expect(fake.relayCalls("status").length).toBeGreaterThan(1);
  });
});

describe("main frame", () => {
  it("leaves main empty for a stored tab that names no page, and marks the lock", async () => {
    localStorage.setItem(
      stateKey,
      JSON.stringify({ state: { tab: "nowhere", locked: true }, version: 2 }),
    );
    const el = start("main");
    await act(() => vi.advanceTimersByTimeAsync(10));
    expect(el.querySelector("main")!.childElementCount).toBe(0);
    expect(el.querySelector(".app")!.className).toBe("app locked");
    expect(el.querySelector(".dock")).not.toBe(null);
  });

  it("sends the HUD style once per change of layout or background", async () => {
    start("main");
    await act(() => vi.advanceTimersByTimeAsync(10));
    const sent = () => fake.callsOf("set_hud_style").map((a) => a.query);
    expect(new Set(sent())).toEqual(new Set(["layout=card&bg=90"]));
    const before = sent().length;
    act(() => appStore().getState().set({ hudOpacity: 95 }));
    expect(sent().slice(before)).toEqual(["layout=card&bg=95"]);
    act(() => appStore().getState().set({ tab: "help", gainDb: -3 }));
    act(() => appStore().getState().set({ hudLayout: "bar" }));
    await act(() => vi.advanceTimersByTimeAsync(1000));
    expect(sent().slice(before)).toEqual(["layout=card&bg=95", "layout=bar&bg=95"]);
  });

  it("sends no HUD style outside the desktop shell", async () => {
    installBridge(null);
    const el = document.createElement("div");
    document.body.append(el);
    act(() => {
      root = startPage(el);
    });
    await act(() => vi.advanceTimersByTimeAsync(700));
    expect(appStore().getState().status?.state).toBe("running");
    expect(el.querySelector(".app")).not.toBe(null);
  });
});
