// The stream-tap page and the dock's menu against scripted stream-tap statuses: meters and notes,
// what a running mix disables, errors as they came, and the menu's pop-over.
import { test } from "node:test";
import assert from "node:assert/strict";
import { eventually, newContext, openPage, statuses } from "./harness.mjs";
import { devices, runningTap, tapSettings } from "./fixtures.mjs";

const apps = [
  { pid: 1234, exe: "cs2.exe", state: "playing" },
  { pid: 2345, exe: "Discord.exe", state: "playing" },
  { pid: 2346, exe: "Discord.exe", state: "idle" },
];
const storage = (tap, fields = {}) => ({
  "korvane-state": JSON.stringify({ state: { tab: "stream", ...fields }, version: 2 }),
  "korvane-razoverez": JSON.stringify(tap),
});
const rows = (page) => page.locator(".razoverez .tap-source");
const storedTap = (page) =>
  page.evaluate(() => JSON.parse(localStorage.getItem("korvane-razoverez")));

async function openStream(context, tap, status, fields, more = {}) {
  const shell = await openPage(context, {
    status: statuses.running(),
    storage: storage(tap, fields),
    relayAnswers: { listDevices: devices },
    commandAnswers: { razoverez_apps: apps, razoverez_status: status },
    ...more,
  });
  await eventually(
    () => shell.page.locator(".razoverez select[aria-label='Stream output'] option").count(),
    (n) => n === 4,
  );
  return shell;
}

test("stream-tap page while a mix runs: meters, notes and what it disables", async () => {
  const context = await newContext();
  const shell = await openStream(context, tapSettings, runningTap);
  const { page } = shell;
  await eventually(
    () => page.getByRole("button", { name: "Stop RazoveRez" }).count(),
    (n) => n === 1,
  );
  const meter = (i) => rows(page).nth(i).locator(".meter i");
  assert.equal(await meter(0).evaluate((e) => e.style.width), "25%");
  assert.equal(await meter(1).evaluate((e) => e.style.width), "80%");
  const notes = await rows(page).locator(".stack .small").allTextContents();
  assert.deepEqual(notes, ["3 ppm · 2 drops", "-1 ppm · 0 drops", "failed"]);
  assert.deepEqual(await rows(page).locator("output").allTextContents(), ["0 dB", "-6 dB", "Off"]);
  for (const name of ["✕"]) {
    for (const b of await rows(page).getByRole("button", { name }).all()) {
      assert.equal(await b.isDisabled(), true);
    }
  }
  for (const label of ["+ Game", "+ Voice chat", "+ Other app", "+ Desktop"]) {
    assert.equal(await page.getByRole("button", { name: label }).isDisabled(), true, label);
  }
  assert.equal(await page.getByRole("combobox", { name: "Stream output" }).isDisabled(), true);
  const fx = page.locator(".razoverez .fx");
  assert.deepEqual(await fx.locator(".fx-row > .small").allTextContents(), [
    "30%",
    "catching -0.2 dB",
    "Ctrl+Alt+P in game",
  ]);
  // The duplicate executable names give two options of the same value.
  const chat = page.getByRole("combobox", { name: "Application of source 2" });
  assert.deepEqual(await chat.locator("option").allTextContents(), [
    "Choose app…",
    "cs2.exe ▶",
    "Discord.exe ▶",
    "Discord.exe",
  ]);

  // A gain moved while running is stored and sent at once; CueLift likewise.
  await page.getByRole("slider", { name: "Gain of source 2" }).fill("-20");
  await page.getByRole("slider", { name: "CueLift" }).fill("50");
  await eventually(
    () => shell.callsOf("razoverez_gain"),
    (c) => c.length === 1,
  );
  assert.deepEqual(await shell.callsOf("razoverez_gain"), [{ index: 1, gainDb: -20 }]);
  assert.deepEqual(await shell.callsOf("razoverez_control"), [{ what: "cuelift", value: 50 }]);
  const kept = await storedTap(page);
  assert.equal(kept.sources[1].gainDb, -20);
  assert.equal(kept.cueLift, 50);
  await page.getByRole("slider", { name: "CueLift" }).fill("30");
  await shell.screenshot("razoverez-page");

  // Pause: the button changes at once; the control is sent.
  await page.locator(".razoverez").getByRole("button", { name: "❚❚ Pause" }).click();
  assert.equal(
    await page
      .locator(".razoverez")
      .getByRole("button", { name: "▶ Resume" })
      .getAttribute("class"),
    "sel",
  );
  assert.deepEqual((await shell.callsOf("razoverez_control")).at(-1), { what: "pause", value: 1 });

  // The mix ends by itself: Start again, the tap's error line stays visible as it came.
  await shell.setCommandAnswer("razoverez_status", {
    running: false,
    error: "Discord.exe: process loopback failed (0x80070005)",
    stats: runningTap.stats,
  });
  await eventually(
    () => page.getByRole("button", { name: "Start RazoveRez" }).count(),
    (n) => n === 1,
  );
  assert.equal(
    await page.locator(".razoverez > .row .error").textContent(),
    "Discord.exe: process loopback failed (0x80070005)",
  );
  assert.equal(await rows(page).locator(".meter").count(), 0, "no meters without a running mix");
  assert.equal(await fx.getByRole("button", { name: /Pause|Resume/ }).isDisabled(), true);
  await context.close();
});

test("stream-tap page while stopped: editing the sources, Tuned mode and Start", async () => {
  const context = await newContext();
  const idle = { running: false, error: "", stats: null };
  const shell = await openStream(
    context,
    { ...tapSettings, output: "", sources: [{ kind: "game", spec: "halo.exe", gainDb: 0 }] },
    idle,
  );
  const { page } = shell;
  const game = page.getByRole("combobox", { name: "Application of source 1" });
  await eventually(
    () => game.locator("option").allTextContents(),
    (t) => t.length === 5,
  );
  assert.deepEqual(
    (await game.locator("option").allTextContents()).at(-1),
    "halo.exe (not running)",
  );
  assert.equal(await game.inputValue(), "halo.exe");
  const start = page.getByRole("button", { name: "Start RazoveRez" });
  assert.equal(await start.isDisabled(), true, "no output yet");
  await page
    .getByRole("combobox", { name: "Stream output" })
    .selectOption("Digital Output (USB Audio)");
  assert.equal(await start.isDisabled(), false);

  await page.getByRole("button", { name: "+ Desktop" }).click();
  assert.equal(await page.getByRole("button", { name: "+ Desktop" }).isDisabled(), true);
  await page.getByRole("button", { name: "+ Voice chat" }).click();
  assert.equal(await start.isDisabled(), true, "the new chat source names no app");
  await rows(page).nth(2).getByRole("button", { name: "✕" }).click();
  assert.deepEqual(
    (await storedTap(page)).sources.map((s) => s.kind),
    ["game", "desktop"],
  );

  await page.getByRole("button", { name: "Tuned (what you hear)" }).click();
  assert.equal(
    await rows(page).nth(0).locator(".stack > span").first().textContent(),
    "Tuned mix (Korvane output)",
  );
  assert.equal(await rows(page).nth(0).locator("select").count(), 0);

  await shell.setCommandAnswer("razoverez_start", { reject: "only one desktop source" });
  await start.click();
  await eventually(
    () => page.locator(".razoverez > .row .error").count(),
    (n) => n === 1,
  );
  assert.equal(
    await page.locator(".razoverez > .row .error").textContent(),
    "only one desktop source",
  );
  assert.deepEqual(await shell.callsOf("razoverez_start"), [
    {
      sources: [
        { kind: "tuned", spec: "", gainDb: 0 },
        { kind: "desktop", spec: "", gainDb: 0 },
      ],
      output: "Digital Output (USB Audio)",
      cueLift: 30,
      peakShield: true,
    },
  ]);
  await context.close();
});

test("dock menu: status dot, Start hint, faders, errors, outside click and the page link", async () => {
  const context = await newContext();
  const shell = await openPage(context, {
    status: statuses.running(),
    storage: storage({ ...tapSettings, output: "", mode: "tuned" }, { tab: "settings" }),
    commandAnswers: { razoverez_status: { running: false, error: "", stats: null } },
  });
  const { page } = shell;
  const menu = page.locator(".dock .tapmenu");
  const button = menu.locator("> button");
  assert.equal(await button.textContent(), "RazoveRez ▾");
  await button.click();
  const pop = menu.locator(".popover");
  const start = pop.getByRole("button", { name: "● Start" });
  assert.equal(await start.isDisabled(), true);
  assert.equal(
    await pop.getByText("Pick the apps and an output on the RazoveRez page first.").count(),
    1,
  );
  assert.deepEqual(await pop.locator(".seg button.on").allTextContents(), ["Tuned"]);
  const labels = await pop.locator(".faders > .fx-row > span:first-child").allTextContents();
  assert.deepEqual(labels, ["Game", "Voice chat", "Desktop"]);
  assert.deepEqual(await pop.locator(".faders > .fx-row > .small").allTextContents(), [
    "0 dB",
    "-6 dB",
    "Mute",
  ]);
  await pop.getByRole("slider", { name: "Gain of source 1" }).fill("-3");
  assert.equal((await storedTap(page)).sources[0].gainDb, -3);
  assert.deepEqual(await shell.callsOf("razoverez_gain"), [], "nothing sent while stopped");

  // A mouse press outside closes the pop-over; one inside does not.
  await pop.locator("b").click();
  assert.equal(await pop.count(), 1);
  await page.mouse.click(640, 300);
  assert.equal(await pop.count(), 0);

  // A running, paused mix with the tap's error line.
  await page.evaluate(() =>
    localStorage.setItem(
      "korvane-razoverez",
      JSON.stringify({
        ...JSON.parse(localStorage.getItem("korvane-razoverez")),
        output: "Line 1",
      }),
    ),
  );
  await shell.setCommandAnswer("razoverez_status", {
    ...runningTap,
    error: "no running process 'cs2.exe'",
    stats: { ...runningTap.stats, paused: true, limitDb: -0.1 },
  });
  const dot = button.locator(".dot");
  await eventually(
    () => dot.getAttribute("class"),
    (c) => c === "dot warn",
  );
  assert.equal(await button.getAttribute("class"), "sel");
  await button.click();
  assert.equal(await pop.getByText("Clean/Tuned applies at the next start.").count(), 1);
  assert.equal(await pop.locator("> .small.error").textContent(), "no running process 'cs2.exe'");
  assert.equal(
    await pop.locator(".fx-row .small", { hasText: "ceiling" }).textContent(),
    "on · −1 dBFS ceiling",
  );
  assert.equal(await pop.getByRole("button", { name: "▶ Resume" }).getAttribute("class"), "sel");
  await shell.setCommandAnswer("razoverez_stop", { reject: "pipe closed" });
  await pop.getByRole("button", { name: "■ Stop" }).click();
  await eventually(
    () => pop.locator("> .small.error").textContent(),
    (t) => t === "pipe closed",
  );
  await pop.getByRole("button", { name: "Open RazoveRez page ›" }).click();
  assert.equal(await pop.count(), 0);
  assert.deepEqual(await page.locator(".tabs button.on").allTextContents(), ["RazoveRez"]);
  await context.close();
});

test("dock menu: Start sends the settings read afresh from storage", async () => {
  const context = await newContext();
  const shell = await openPage(context, {
    status: statuses.running(),
    storage: storage(tapSettings, { tab: "tune" }),
  });
  const { page } = shell;
  await page.locator(".dock .tapmenu > button").click();
  await page.locator(".popover").getByRole("button", { name: "● Start" }).click();
  await eventually(
    () => shell.callsOf("razoverez_start"),
    (c) => c.length === 1,
  );
  assert.deepEqual((await shell.callsOf("razoverez_start"))[0], {
    sources: tapSettings.sources,
    output: tapSettings.output,
    cueLift: 30,
    peakShield: true,
  });
  await context.close();
});

test("with the stream-tap page open the tap's status is asked once a second", async () => {
  const context = await newContext();
  const shell = await openStream(
    context,
    tapSettings,
    runningTap,
    {},
    {
      beforeLoad: (p) => p.clock.install(),
    },
  );
  const { page } = shell;
  await page.clock.runFor(1000);
  // The page and the dock's menu show the same status.
  await eventually(
    () => page.getByRole("button", { name: "Stop RazoveRez" }).count(),
    (n) => n === 1,
  );
  assert.equal(await page.locator(".dock .tapmenu > button .dot").getAttribute("class"), "dot ok");
  const asked = async () => (await shell.callsOf("razoverez_status")).length;
  const before = await asked();
  await page.clock.runFor(10000);
  assert.equal((await asked()) - before, 10);
  // Leaving the page keeps the dock menu's one poll.
  await page.locator(".tabs button", { hasText: "Tune" }).first().click();
  const away = await asked();
  await page.clock.runFor(5000);
  assert.equal((await asked()) - away, 5);
  await context.close();
});

test("stream-tap page: a disabled Start says which row lacks its program", async () => {
  const context = await newContext();
  const idle = { running: false, error: "", stats: null };
  const shell = await openStream(
    context,
    {
      ...tapSettings,
      sources: [
        { kind: "game", spec: "cs2.exe", gainDb: 0 },
        { kind: "chat", spec: "", gainDb: -6 },
        { kind: "desktop", spec: "", gainDb: -12 },
      ],
    },
    idle,
  );
  const { page } = shell;
  const start = page.getByRole("button", { name: "Start RazoveRez" });
  await start.waitFor();
  const why = 'Pick the program of row 2 ("Voice chat") first.';
  assert.equal(await start.isDisabled(), true);
  assert.equal(await start.getAttribute("title"), why);
  assert.equal(await page.locator(".razoverez .small.muted", { hasText: why }).count(), 1);
  await shell.screenshot("stream-start-needs-a-program");

  // Choosing the program enables Start and the reason goes.
  await rows(page).nth(1).locator("select").first().selectOption("Discord.exe");
  await eventually(
    () => start.isDisabled(),
    (d) => d === false,
  );
  assert.equal(await page.locator(".razoverez .small.muted", { hasText: why }).count(), 0);
  await context.close();
});
