// The Settings page: engine options with the exclusive-mode confirm, balance, the overlay address
// and HUD style, feed loading, autostart, reset, and the page outside the desktop shell.
import { test } from "node:test";
import assert from "node:assert/strict";
import { eventually, newContext, openPage, statuses } from "./harness.mjs";

const stored = (fields) => ({
  "korvane-state": JSON.stringify({ state: { tab: "settings", ...fields }, version: 2 }),
});
/** The engine options sent by the page (the engine loop's own setConfig calls left out). */
const engineCalls = async (shell) =>
  (await shell.relayCalls("setConfig")).map((c) => c.params).filter((p) => "block" in p);
const note = (page) => page.locator(".engine-note").textContent();
/** The control beside a label of the form grid, and the hint line under it. */
const controlOf = (page, label) =>
  page.locator(".form > span", { hasText: label }).locator("xpath=following-sibling::*[1]");
const hintOf = (page, label) =>
  page.locator(".form > span", { hasText: label }).locator("xpath=following-sibling::*[3]");

export const feedLibrary = (id, gameName) => ({
  format: "korvane.library",
  version: 1,
  id,
  name: "Feed " + id,
  updated: "2026-12-01",
  styles: [],
  games: [
    {
      id: "feed-" + id,
      name: gameName,
      genre: "Shooter",
      tile: "FG",
      defaultStyle: "natural",
      versions: [],
    },
  ],
  presets: [],
});

test("Settings: exclusive mode asks first; engine changes send all four options", async () => {
  const context = await newContext();
  const shell = await openPage(context, { status: statuses.running(), storage: stored({}) });
  const { page } = shell;
  const exclusive = page.getByRole("button", { name: "Lowest latency (locks the device)" });
  const dialogs = [];
  let accept = false;
  page.on("dialog", (d) => {
    dialogs.push(d.message());
    void (accept ? d.accept() : d.dismiss());
  });
  assert.equal(
    await hintOf(page, "Output mode").textContent(),
    "Other apps can keep playing on your headphones. Adds a few milliseconds.",
  );
  await exclusive.click();
  assert.equal(dialogs.length, 1);
  assert.match(dialogs[0], /^Lowest latency locks your headphones for Korvane alone/);
  assert.deepEqual(await engineCalls(shell), []);
  assert.equal((await shell.storedState()).settings?.shared ?? true, true);

  accept = true;
  await exclusive.click();
  await eventually(
    () => engineCalls(shell),
    (c) => c.length === 1,
  );
  assert.deepEqual((await engineCalls(shell))[0], {
    shared: false,
    raw: false,
    block: 32,
    targetMs: 2.5,
  });
  assert.equal(await note(page), "Engine restarted with the new settings.");
  await exclusive.click(); // already exclusive: sent again without asking
  assert.equal(dialogs.length, 2);

  const block = page.getByRole("combobox", { name: "Block size" });
  assert.deepEqual(await block.locator("option").allTextContents(), [
    "32 samples (0.67 ms at 48 kHz)",
    "64 samples (1.33 ms at 48 kHz)",
    "128 samples (2.67 ms at 48 kHz)",
    "256 samples (5.33 ms at 48 kHz)",
  ]);
  await block.selectOption("128");
  await eventually(
    () => engineCalls(shell),
    (c) => c.length === 3,
  );
  assert.deepEqual((await engineCalls(shell))[2], {
    shared: false,
    raw: false,
    block: 128,
    targetMs: 2.5,
  });
  assert.equal((await shell.storedState()).settings.block, 128);

  await shell.setRelayAnswer("setConfig", { reject: "relay not running (gone)" });
  await page.getByRole("combobox", { name: "Safety margin" }).selectOption("5");
  await eventually(
    () => note(page),
    (t) => t === "relay not running (gone)",
  );
  assert.equal((await shell.storedState()).settings.targetMs, 5, "the store keeps the change");
  await context.close();
});

test("Settings: hints from the relay's status; Safe Mode asks the relay only", async () => {
  const context = await newContext();
  const shell = await openPage(context, {
    status: statuses.running({
      modeNote: "exclusive is not used on the Windows default output",
      raw: false,
    }),
    storage: stored({ settings: { raw: true, shared: false } }),
  });
  const { page } = shell;
  await eventually(
    () => hintOf(page, "Output mode").textContent(),
    (t) => t === "exclusive is not used on the Windows default output",
  );
  assert.match(
    await controlOf(page, "RAW mode").locator(".small").textContent(),
    / This device does not offer RAW mode\.$/,
  );
  await page.getByRole("button", { name: "Audio Safe Mode" }).click();
  await eventually(
    () => shell.relayCalls("setConfig"),
    (c) => c.some((x) => "safe" in x.params),
  );
  const safe = (await shell.relayCalls("setConfig")).filter((x) => "safe" in x.params);
  assert.deepEqual(safe[0].params, { safe: true });
  await context.close();
});

test("Settings: ear balance label, overlay address and the HUD style sent", async () => {
  const context = await newContext();
  const shell = await openPage(context, { status: statuses.running(), storage: stored({}) });
  const { page } = shell;
  const slider = page.getByRole("slider", { name: "Ear balance" });
  const label = slider.locator("xpath=following-sibling::span");
  for (const [value, shown] of [
    ["0", "Centred"],
    ["3", "Left −3 dB"],
    ["-1.5", "Right −1.5 dB"],
  ]) {
    await slider.fill(value);
    assert.equal(await label.textContent(), shown);
  }
  await eventually(
    async () => (await shell.relayCalls("setLive")).at(-1)?.params.balanceDb,
    (b) => b === -1.5,
  );
  await slider.dblclick();
  assert.equal(await label.textContent(), "Centred");

  const url = page.locator(".obs-url");
  assert.equal(await url.textContent(), "http://127.0.0.1:47800/overlay?layout=card&bg=90");
  await page.getByRole("button", { name: "Compact Bar" }).click();
  await page.getByRole("slider", { name: "Background" }).fill("55");
  assert.equal(await url.textContent(), "http://127.0.0.1:47800/overlay?layout=bar&bg=55");
  const hint = hintOf(page, "OBS Browser Source");
  assert.match(await hint.textContent(), /with this address \(560 × 56\)\. Add &compact=1 to hide/);
  assert.equal(await hint.locator("code").textContent(), "&compact=1");
  await eventually(
    () => shell.callsOf("set_hud_style"),
    (c) => c.at(-1)?.query === "layout=bar&bg=55",
  );
  await shell.screenshot("settings");
  await context.close();
});

test("Settings: a verified feed is loaded and its game takes part after the reload; a refused one stores nothing", async () => {
  const context = await newContext();
  const shell = await openPage(context, {
    status: statuses.running(),
    // The chosen game is the feed's: its name shows (status bar, Tune page) once the library has it.
    storage: stored({ game: "feed-a" }),
    commandAnswers: {
      load_feed: {
        signer: "dev",
        items: [
          { id: "lib-a", kind: "library", content: JSON.stringify(feedLibrary("a", "Feed Arena")) },
          { id: "notes", kind: "text", content: "not a library" },
          { id: "lib-b", kind: "library", content: JSON.stringify({ format: "korvane.library" }) },
        ],
      },
    },
  });
  const { page } = shell;
  const arena = () => page.getByText("Feed Arena", { exact: true }).count();
  const folder = page.getByRole("textbox", { name: "Feed folder" });
  const load = page.getByRole("button", { name: "Verify & load" });
  assert.equal(await load.isDisabled(), true);
  await folder.fill("   ");
  assert.equal(await load.isDisabled(), true, "blanks only");
  await folder.fill("  /home/me/feed  ");
  await load.click();
  const message = page.locator(".feed-note");
  await eventually(
    () => message.textContent(),
    (t) => t.includes("Rejected: "),
  );
  assert.match(await message.textContent(), /Rejected: lib-b: Library version must be 1, /);
  assert.deepEqual(await shell.callsOf("load_feed"), [{ dir: "/home/me/feed" }]);
  assert.equal(await page.evaluate(() => localStorage.getItem("korvane-feed-libraries")), null);
  assert.equal(await arena(), 0);

  await shell.setCommandAnswer("load_feed", {
    signer: "dev",
    items: [
      { id: "lib-a", kind: "library", content: JSON.stringify(feedLibrary("a", "Feed Arena")) },
    ],
  });
  await load.click();
  await eventually(
    () => message.textContent(),
    (t) => t.endsWith('Verified (signed by "dev"): 1 library file(s). Reloading…'),
  );
  await page.waitForEvent("load");
  await eventually(
    () => page.locator(".feed-names").textContent(),
    (t) => t === "Feed a",
  );
  assert.ok((await arena()) > 0, "the feed's game is known after the reload");
  await page.getByRole("button", { name: "Tune", exact: true }).click();
  await eventually(
    () => page.locator("main").getByText("Feed Arena", { exact: true }).count(),
    (n) => n > 0,
  );

  await page.getByRole("button", { name: "Settings", exact: true }).click();
  await page.getByRole("button", { name: "Remove" }).click();
  await page.waitForEvent("load");
  await eventually(
    () => page.locator(".feed-names").textContent(),
    (t) => t === "Built-in library only",
  );
  await context.close();
});

test("Settings: the autostart switch follows the backend; Reset keeps feeds and stream-tap settings", async () => {
  const context = await newContext();
  const shell = await openPage(context, {
    status: statuses.running(),
    storage: {
      ...stored({ gainDb: -7, hudLayout: "bar" }),
      "korvane-feed-libraries": JSON.stringify([feedLibrary("a", "Feed Arena")]),
      "korvane-razoverez": JSON.stringify({ output: "Line 1" }),
    },
    commandAnswers: { autostart_get: true, autostart_set: false },
  });
  const { page } = shell;
  const toggle = page.getByRole("button", { name: "Start when I log in" });
  await eventually(
    () => toggle.getAttribute("class"),
    (c) => c === "toggle on",
  );
  await toggle.click();
  await eventually(
    () => toggle.getAttribute("class"),
    (c) => c === "toggle",
  );
  assert.deepEqual(await shell.callsOf("autostart_set"), [{ on: false }]);
  await shell.setCommandAnswer("autostart_set", { reject: "reg.exe: access denied" });
  await toggle.click();
  await eventually(
    () => toggle.locator("xpath=following-sibling::span").textContent(),
    (t) => t === "reg.exe: access denied",
  );
  assert.equal(await toggle.getAttribute("class"), "toggle");

  await shell.setCommandAnswer("uninstall_start", {
    reject:
      "Korvane's uninstall entry was not found. Remove it with the package manager that installed it instead.",
  });
  page.on("dialog", (d) => void d.accept());
  await page.getByRole("button", { name: "Uninstall Korvane…" }).click();
  await eventually(
    () => page.locator(".small.error").textContent(),
    (t) => t.startsWith("Korvane's uninstall entry was not found."),
  );

  await page.getByRole("button", { name: "Reset settings" }).click();
  await page.waitForEvent("load");
  await page.locator(".dock").waitFor();
  const kept = await page.evaluate(() => [
    localStorage.getItem("korvane-feed-libraries") !== null,
    localStorage.getItem("korvane-razoverez"),
    JSON.parse(localStorage.getItem("korvane-state") ?? "null")?.state?.gainDb ?? null,
  ]);
  assert.deepEqual(kept.slice(0, 2), [true, '{"output":"Line 1"}']);
  assert.notEqual(kept[2], -7, "the store's settings are gone");
  await context.close();
});

test("Settings outside the desktop shell", async () => {
  const context = await newContext();
  const { page } = await openPage(context, { label: null, storage: stored({}) });
  await page.locator(".settings").waitFor();
  assert.equal(await page.getByText("Available in the installed app.").count(), 2);
  await page.getByRole("textbox", { name: "Feed folder" }).fill("/feed");
  assert.equal(await page.getByRole("button", { name: "Verify & load" }).isDisabled(), true);
  await context.close();
});
