// The Setup page: the two echo checks, Apply route, the Console input rows from a scripted
// status, the Windows volume control and a device list that cannot be read.
import { test } from "node:test";
import assert from "node:assert/strict";
import { devices } from "./fixtures.mjs";
import { eventually, newContext, openPage, statuses } from "./harness.mjs";

const stored = (fields) => ({
  "korvane-state": JSON.stringify({ state: { tab: "setup", ...fields }, version: 2 }),
});
const selects = (page) => page.locator(".setup select");
const message = (page) => page.locator(".setup .row .small").textContent();
const optionTexts = (select) => select.locator("option").allTextContents();
/** The route changes sent to the relay (the engine loop's own setConfig calls left out). */
const routeCalls = async (shell) =>
  (await shell.relayCalls("setConfig")).map((c) => c.params).filter((p) => "output" in p);

async function openSetup(context, options = {}) {
  const shell = await openPage(context, {
    status: statuses.running(),
    storage: stored(options.fields ?? {}),
    relayAnswers: { listDevices: devices, ...options.relayAnswers },
  });
  await eventually(
    () => optionTexts(selects(shell.page).first()),
    (t) => t.length > 1,
  );
  return shell;
}

test("Setup: the options, both echo checks without setConfig, and a valid Apply", async () => {
  const context = await newContext();
  const shell = await openSetup(context);
  const { page } = shell;
  const [source, output] = [selects(page).nth(0), selects(page).nth(1)];
  assert.deepEqual(await optionTexts(source), [
    "System default output (now: Speakers (HD Audio))",
    "Headphones (USB Audio)",
    "Speakers (HD Audio) (default)",
    "Digital Output (USB Audio)",
  ]);
  assert.equal((await optionTexts(output))[0], "Choose…");
  const apply = page.getByRole("button", { name: "Apply route" });
  assert.equal(await apply.isDisabled(), true, "no headphones chosen yet");

  await source.selectOption("Headphones (USB Audio)");
  await output.selectOption("Headphones (USB Audio)");
  await apply.click();
  assert.equal(
    await message(page),
    "Source and headphones must be different devices, or you will hear an echo loop.",
  );
  await source.selectOption("");
  await output.selectOption("Speakers (HD Audio)");
  await apply.click();
  assert.equal(
    await message(page),
    '"System default output" is your headphones (Speakers (HD Audio)). Pick the device your game plays into as the source, or make another device the system default.',
  );
  assert.deepEqual(await routeCalls(shell), []);
  assert.equal((await shell.storedState()).settings?.output ?? "", "");

  // A setting changed by a remote command while the page is open is not reverted by Apply.
  await page.evaluate(() =>
    window.__korvaneTest.fake.emit("remote-control", { cmd: "raw", arg: "on" }),
  );
  await eventually(
    async () => (await shell.storedState()).settings.raw,
    (raw) => raw === true,
  );
  await shell.clearCalls();
  await source.selectOption("Digital Output (USB Audio)");
  await output.selectOption("Headphones (USB Audio)");
  await apply.click();
  await eventually(
    () => message(page),
    (t) => t === "Applied. The relay restarted with the new route.",
  );
  assert.deepEqual(await routeCalls(shell), [
    {
      capture: "",
      loopback: "Digital Output (USB Audio)",
      output: "Headphones (USB Audio)",
      active: true,
    },
  ]);
  const settings = (await shell.storedState()).settings;
  assert.equal(settings.loopback, "Digital Output (USB Audio)");
  assert.equal(settings.output, "Headphones (USB Audio)");
  assert.equal(settings.raw, true);
  await shell.screenshot("setup-pc");
  await context.close();
});

test("Setup: Console Mode sends only the capture input and shows the input rows", async () => {
  const context = await newContext();
  const live = statuses.running({
    loopback: false,
    inPeakDb: -3.04,
    latencyMs: 12.34,
    inputChannels: 2,
    sampleRate: 44100,
  });
  const shell = await openSetup(context, {
    fields: {
      settings: { loopback: "Digital Output (USB Audio)", output: "Headphones (USB Audio)" },
    },
  });
  const { page } = shell;
  await shell.setStatus(live);
  await page.getByRole("button", { name: "Console Mode (line-in / capture card)" }).click();
  assert.equal((await shell.storedState()).consoleMode, true);
  assert.match(await page.locator(".setup .panel").first().textContent(), /module-loopback/);
  const source = selects(page).nth(0);
  assert.deepEqual(await optionTexts(source), ["Choose…", "Line In (Capture Card)"]);
  const rows = page.locator(".setup .form");
  const values = async () => [
    await rows.locator(".meter i").evaluate((e) => e.style.width),
    await rows.locator(".row .small").textContent(),
    await rows.locator("> span").nth(2).textContent(),
    await rows.locator("> span").nth(4).textContent(),
  ];
  const expected = [
    "94.9333%",
    "-3.0 dBFS",
    "12.3 ms (input buffer + processing + output)",
    "2 ch · 44.1 kHz",
  ];
  await eventually(values, (v) => v[1] === expected[1]);
  const v = await values();
  assert.equal(v[0].slice(0, 5), "94.93");
  assert.deepEqual(v.slice(1), expected.slice(1));
  await shell.screenshot("setup-console");

  // The relay still captures by loopback: the rows show nothing.
  await shell.setStatus(statuses.running({ loopback: true, inPeakDb: -3 }));
  await eventually(values, (x) => x[1] === "no signal");
  assert.deepEqual(await values(), ["0%", "no signal", "–", "–"]);

  await source.selectOption("Line In (Capture Card)");
  await page.getByRole("button", { name: "Apply route" }).click();
  await eventually(
    () => routeCalls(shell),
    (c) => c.length === 1,
  );
  assert.deepEqual((await routeCalls(shell))[0], {
    capture: "Line In (Capture Card)",
    loopback: "",
    output: "Headphones (USB Audio)",
    active: true,
  });
  await context.close();
});

test("Setup: a device list that cannot be read keeps the fixed options; Refresh reads it again", async () => {
  const context = await newContext();
  const shell = await openPage(context, {
    status: statuses.running(),
    storage: stored({}),
    relayAnswers: { listDevices: { reject: "cannot enumerate devices" } },
  });
  const { page } = shell;
  await eventually(
    () => page.locator(".setup .row .small").allTextContents(),
    (t) => t[0] === "cannot enumerate devices",
  );
  assert.deepEqual(await optionTexts(selects(page).nth(1)), ["Choose…"]);
  assert.deepEqual(await optionTexts(selects(page).nth(0)), ["System default output"]);
  await shell.setRelayAnswer("listDevices", devices);
  await page.getByRole("button", { name: "Refresh devices" }).click();
  await eventually(
    () => optionTexts(selects(page).nth(1)),
    (t) => t.length === 4,
  );
  await context.close();
});

test("Windows volume control: hint, Check, Set to 100% and a failure", async () => {
  const context = await newContext();
  const shell = await openPage(context, {
    status: statuses.running(),
    storage: stored({ tab: "settings" }),
    relayAnswers: {
      getVolume: { device: "Headphones (USB Audio)", level: 0.8, muted: true },
      setVolume: { reject: "no volume control on this device" },
    },
  });
  const { page } = shell;
  const row = page.locator(".form > .row", { has: page.getByRole("button", { name: "Check" }) });
  const shown = () => row.locator(".small").textContent();
  assert.equal(
    await shown(),
    "Korvane's Volume works on top of it; 100% here gives the cleanest signal.",
  );
  assert.equal(
    await page.getByRole("button", { name: "Set to 100%" }).getAttribute("title"),
    "Lower Korvane's own Volume first",
  );
  await page.getByRole("button", { name: "Check" }).click();
  await eventually(shown, (t) => t === "Headphones (USB Audio): 80% (muted)");
  await page.getByRole("button", { name: "Set to 100%" }).click();
  await eventually(shown, (t) => t === "no volume control on this device");
  assert.deepEqual((await shell.relayCalls("setVolume"))[0].params, {
    device: "",
    level: 1,
    unmute: true,
  });
  await shell.setRelayAnswer("getVolume", {
    device: "Headphones (USB Audio)",
    level: 1,
    muted: false,
  });
  await page.getByRole("button", { name: "Check" }).click();
  await eventually(shown, (t) => t === "Headphones (USB Audio): 100%");
  assert.deepEqual((await shell.relayCalls("getVolume")).at(-1).params, { device: "" });
  await context.close();
});
