import { afterEach, describe, expect, it } from "vitest";
import { installBridge } from "../bridge";
import { installFakeBridge } from "../fake_bridge";
import { defaultSettings } from "../store/app_store";
import { DevRelayStandIn, relayApi, relayArgs, relayCall, relayEnsure } from "./relay_access";
import type { RelayStatus } from "../records/relay_records";

afterEach(() => installBridge(null));

describe("relayArgs", () => {
  it.each<[string, Record<string, unknown>, boolean, string[]]>([
    ["defaults", {}, true, ["--shared", "--block", "32", "--target-ms", "2.5", "--idle"]],
    [
      "capture wins over loopback",
      { capture: "Line In", loopback: "Speakers", output: "Phones" },
      true,
      [
        "--capture",
        "Line In",
        "--output",
        "Phones",
        "--shared",
        "--block",
        "32",
        "--target-ms",
        "2.5",
      ],
    ],
    [
      "loopback",
      { loopback: "Speakers", output: "Phones", shared: false, raw: true },
      true,
      [
        "--loopback",
        "Speakers",
        "--output",
        "Phones",
        "--raw",
        "--block",
        "32",
        "--target-ms",
        "2.5",
      ],
    ],
    [
      "off with an output",
      { output: "Phones" },
      false,
      ["--output", "Phones", "--shared", "--block", "32", "--target-ms", "2.5", "--idle"],
    ],
    [
      "other numbers",
      { block: 256, targetMs: 10 },
      true,
      ["--shared", "--block", "256", "--target-ms", "10", "--idle"],
    ],
    [
      "a device named like an option",
      { output: "--raw" },
      true,
      ["--output", "--raw", "--shared", "--block", "32", "--target-ms", "2.5"],
    ],
  ])("%s", (_name, over, active, args) => {
    expect(relayArgs({ ...defaultSettings, ...over }, active)).toEqual(args);
  });

  it.each<[string, unknown]>([
    ["settings missing their numbers", { output: "Phones" }],
    [
      "non-finite and text numbers",
      { output: "Phones", block: null, targetMs: "2.5", shared: "yes" },
    ],
    ["no settings", null],
  ])("uses defaults for %s", (_name, settings) => {
    const args = relayArgs(settings as never, true);
    expect(args.join(" ")).toContain("--block 32 --target-ms 2.5");
    expect(args).toContain("--shared");
    expect(args.join(" ")).not.toMatch(/undefined|null|NaN/);
  });
});

describe("relay calls in the desktop shell", () => {
  it("sends relay_call with the method and a params object", async () => {
    const fake = installFakeBridge();
    fake.on("relay_call", (a) => (a.method === "status" ? { state: "off" } : true));
    // The answer is read where it enters: the fields it lacks take their defaults.
    await expect(relayApi.status()).resolves.toMatchObject({
      state: "off",
      message: "",
      stats: {},
      active: false,
    });
    await relayApi.setEq("");
    await relayApi.setEq("Preamp: 0.0 dB\n");
    await relayApi.devices();
    await relayApi.restart();
    await relayApi.startDiagnostic();
    await relayApi.getVolume();
    await relayApi.setVolume(1);
    await relayApi.setLive({ gainDb: 1, boostDb: 0, balanceDb: 0, bypass: false, mute: false });
    await relayCall("checks");
    expect(fake.relayCalls()).toEqual([
      { method: "status", params: {} },
      { method: "setEq", params: { flat: true } },
      { method: "setEq", params: { text: "Preamp: 0.0 dB\n" } },
      { method: "listDevices", params: {} },
      { method: "restartAudio", params: {} },
      { method: "startDiagnostic", params: { seconds: 120 } },
      { method: "getVolume", params: { device: "" } },
      { method: "setVolume", params: { device: "", level: 1, unmute: true } },
      {
        method: "setLive",
        params: { gainDb: 1, boostDb: 0, balanceDb: 0, bypass: false, mute: false },
      },
      { method: "checks", params: {} },
    ]);
  });

  it("passes rejections on as the backend's text", async () => {
    const fake = installFakeBridge();
    fake.on("relay_call", () => {
      throw "relay not running (No such file or directory)";
    });
    fake.on("relay_ensure", () => {
      throw new Error("relay did not answer within 5 s");
    });
    await expect(relayApi.status()).rejects.toBe("relay not running (No such file or directory)");
    await expect(relayEnsure(["--idle"])).rejects.toBe("relay did not answer within 5 s");
    expect(fake.callsOf("relay_ensure")).toEqual([{ args: ["--idle"] }]);
  });
});

describe("outside the desktop shell", () => {
  it("answers from the development stand-in", async () => {
    await expect(relayEnsure(["--idle"])).resolves.toBe("mock");
    for (let i = 0; i < 50; i++) {
      const s = await relayCall<RelayStatus>("status");
      for (const v of [s.meters.outPeakLDb, s.meters.outPeakRDb]) {
        expect(v).toBeGreaterThan(-42);
        expect(v).toBeLessThanOrEqual(-24);
      }
    }
  });

  it("keeps the stand-in's state", () => {
    const dev = new DevRelayStandIn(() => 0.5);
    expect(dev.call("setLive", { gainDb: -3, upmix: "wide" })).toBe(true);
    expect(dev.call("setConfig", { active: false, safe: true, output: "X", block: 64 })).toBe(true);
    const s = dev.call("status", {}) as RelayStatus;
    expect(s.meters).toEqual({ outPeakLDb: -33, outPeakRDb: -33 });
    expect(s.live).toEqual({
      gainDb: -3,
      boostDb: 0,
      balanceDb: 0,
      bypass: false,
      mute: false,
      upmix: "wide",
    });
    expect([s.active, s.safe]).toEqual([false, true]);
    expect(s.config).toMatchObject({ output: "X", block: 64, loopback: "Digital Output" });
    expect(s.config).not.toHaveProperty("active");
    expect(s.stats.latencyMs).toBe(19.4);
    expect(dev.call("setVolume", {})).toEqual({
      device: "Headphones (USB Audio)",
      level: 1,
      muted: false,
    });
    expect(dev.call("setVolume", { level: 0.3 })).toMatchObject({ level: 0.3 });
    expect(
      (dev.call("listDevices", {}) as { render: { name: string }[] }).render.map((d) => d.name),
    ).toEqual(["Headphones (USB Audio)", "Speakers (HD Audio)", "Digital Output (USB Audio)"]);
    expect(dev.call("setEq", { flat: true })).toBe(true);
  });
});
