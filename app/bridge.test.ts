import { afterEach, describe, expect, it } from "vitest";
import {
  bridgeGlobalName,
  errorText,
  inDesktopShell,
  installBridge,
  invoke,
  listen,
  windowLabel,
  windowOps,
} from "./bridge";
import { FakeBridge, installFakeBridge } from "./fake_bridge";

afterEach(() => installBridge(null));

describe("bridge", () => {
  it("does nothing outside the shell", async () => {
    expect(inDesktopShell()).toBe(false);
    expect(windowLabel()).toBe("");
    await expect(invoke("open_card")).rejects.toBe("not running inside the desktop application");
    expect(typeof listen("remote-control", () => {})).toBe("function");
    await expect(windowOps.isMaximized()).resolves.toBe(false);
    expect(bridgeGlobalName).toBe("__KORVANE_SHELL__");
  });

  it("passes commands and arguments, and turns rejections into plain text", async () => {
    const fake = installFakeBridge("card");
    expect(inDesktopShell()).toBe(true);
    expect(windowLabel()).toBe("card");
    fake
      .on("toggle_hud", () => true)
      .on("load_feed", () => {
        throw new Error("signature is not base64");
      });
    fake.on("open_card", () => Promise.reject({ message: "no window" }));
    await expect(invoke("toggle_hud")).resolves.toBe(true);
    await expect(invoke("load_feed", { dir: "/x" })).rejects.toBe("signature is not base64");
    await expect(invoke("open_card")).rejects.toBe("no window");
    expect(fake.calls).toEqual([
      { command: "toggle_hud", args: {} },
      { command: "load_feed", args: { dir: "/x" } },
      { command: "open_card", args: {} },
    ]);
    expect(errorText(42)).toBe("42");
  });

  it("delivers events until unlistened, also when the shell subscribes late", async () => {
    const fake = new FakeBridge();
    let finish: (() => void) | null = null;
    const late = {
      ...fake,
      windowLabel: "main",
      invoke: fake.invoke.bind(fake),
      window: fake.window,
      listen: (event: string, h: (p: unknown) => void) =>
        new Promise<() => void>((resolve) => {
          finish = () => resolve(fake.listen(event, h));
        }),
    };
    installBridge(late);
    const seen: unknown[] = [];
    const stop = listen("remote-control", (p) => seen.push(p));
    stop();
    finish!();
    await Promise.resolve();
    await Promise.resolve();
    expect(fake.listenerCount("remote-control")).toBe(0);

    installBridge(fake);
    const stop2 = listen("razoverez-paused", (p) => seen.push(p));
    await Promise.resolve();
    await Promise.resolve();
    fake.emit("razoverez-paused", true);
    stop2();
    fake.emit("razoverez-paused", false);
    expect(seen).toEqual([true]);
  });

  it("forwards the window operations and the resized event", async () => {
    const fake = installFakeBridge();
    let resized = 0;
    const stop = windowOps.onResized(() => resized++);
    await Promise.resolve();
    await windowOps.minimize();
    await windowOps.toggleMaximize();
    await windowOps.startDragging();
    await windowOps.close();
    fake.resize(true);
    await expect(windowOps.isMaximized()).resolves.toBe(true);
    stop();
    fake.resize(false);
    expect(resized).toBe(1);
    expect(fake.windowCalls).toEqual([
      "minimize",
      "toggleMaximize",
      "startDragging",
      "close",
      "isMaximized",
    ]);
  });
});
