import { act } from "react";
import { afterEach, expect, it, vi } from "vitest";
import { installBridge } from "../bridge";
import { installFakeBridge } from "../fake_bridge";
import { startPage } from "../page_start";
import { setPageStore } from "../store/app_store";

vi.mock("./tune_page", () => ({
  TunePage: () => {
    throw new Error("tune page broke");
  },
}));

afterEach(() => {
  vi.useRealTimers();
  installBridge(null);
  setPageStore(null);
});

it("keeps supervising the relay when a view fails", async () => {
  vi.useFakeTimers();
  const quiet = vi.spyOn(console, "error").mockImplementation(() => {});
  const fake = installFakeBridge("main");
  fake.on("relay_call", (a) =>
    a.method === "status" ? { state: "running", stats: { receiving: true }, meters: {} } : true,
  );
  const el = document.createElement("div");
  document.body.append(el);
  let root: ReturnType<typeof startPage> | null = null;
  act(() => {
    root = startPage(el);
  });
  await act(() => vi.advanceTimersByTimeAsync(100));
  const polls = fake.relayCalls("status").length;
  await act(() => vi.advanceTimersByTimeAsync(3000));
  expect(fake.relayCalls("status").length).toBeGreaterThan(polls + 5);
  expect(fake.callsOf("overlay_publish").length).toBeGreaterThan(5);
  expect(el.querySelector("main .error")!.textContent).toBe(
    "This page stopped working: tune page broke",
  );
  expect(el.querySelector(".dock")).not.toBe(null);
  act(() => root!.unmount());
  quiet.mockRestore();
});
