import { describe, expect, it } from "vitest";
import type { RelayStatus } from "../records/relay_records";
import { engineRunChanged } from "./device_refresh";

const status = (state: string, stats: Record<string, unknown>) =>
  ({ state, message: "", stats }) as unknown as RelayStatus;
const run = (stats: Record<string, unknown>) =>
  status("running", { source: "CABLE Output", output: "Headphones", seconds: 12, ...stats });

describe("engine run changes (when the device lists are read again)", () => {
  it.each([
    ["the same run a poll later", run({}), run({ seconds: 13 }), false],
    ["the same second", run({}), run({}), false],
    ["a new run of the same route", run({ seconds: 40 }), run({ seconds: 0 }), true],
    ["another source (the cable came back)", run({ source: "Speakers" }), run({}), true],
    ["another output", run({}), run({ output: "Speakers" }), true],
    ["waiting for a device", run({}), status("waiting", { seconds: 12 }), true],
    ["a new run in its first second", run({}), run({ seconds: undefined }), true],
    ["a run's first seconds", run({ seconds: undefined }), run({ seconds: 1 }), false],
    ["a lost poll", run({}), null, false],
    ["the first status", null, run({}), false],
  ])("%s", (_, before, now, changed) => {
    expect(engineRunChanged(before, now)).toBe(changed);
  });
});
