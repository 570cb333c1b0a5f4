// The main window's title bar: brand, tabs, status pills, the source switch and window buttons.
import { test } from "node:test";
import assert from "node:assert/strict";
import { eventually, newContext, openPage, statuses } from "./harness.mjs";

const tabTexts = (page) => page.locator(".tabs button").allTextContents();
const markedTab = (page) => page.locator(".tabs button.on").allTextContents();
const storedTab = async (shell) => (await shell.storedState())?.tab;

test("brand, drag regions and the tabs", async () => {
  const context = await newContext();
  const shell = await openPage(context, { status: statuses.running() });
  const { page } = shell;
  assert.equal(await page.locator(".brand").textContent(), "Korvane v0.3.2");
  assert.equal(await page.locator(".brand img").getAttribute("src"), "/logo.svg");
  assert.equal(await page.locator(".brand img").getAttribute("alt"), "");
  const dragged = await page
    .locator("[data-korvane-drag-region]")
    .evaluateAll((els) => els.map((e) => e.className));
  assert.deepEqual(dragged, ["titlebar", "brand", "grow"]);

  assert.deepEqual(await tabTexts(page), ["Tune", "AutoEQ", "Setup", "Settings"]);
  assert.deepEqual(await markedTab(page), ["Tune"]);
  await page.getByRole("button", { name: "AutoEQ", exact: true }).click();
  assert.deepEqual(await markedTab(page), ["AutoEQ"]);
  assert.equal(await storedTab(shell), "autoeq");

  // Help & Guides and About open Help, shown as an extra marked tab that does nothing.
  await page.getByRole("button", { name: "▶ Help & Guides" }).click();
  assert.deepEqual(await tabTexts(page), ["Tune", "AutoEQ", "Setup", "Settings", "Help"]);
  assert.deepEqual(await markedTab(page), ["Help"]);
  await page.locator(".tabs button", { hasText: "Help" }).click();
  assert.equal(await storedTab(shell), "help");
  await page.getByRole("button", { name: "Tune", exact: true }).click();
  assert.deepEqual(await tabTexts(page), ["Tune", "AutoEQ", "Setup", "Settings"]);
  await page.getByRole("button", { name: "About Korvane" }).click();
  assert.deepEqual(await markedTab(page), ["Help"]);
  await context.close();
});

test("a stored stream tab shows the RazoveRez tab at once", async () => {
  const context = await newContext();
  const { page } = await openPage(context, {
    storage: { "korvane-state": JSON.stringify({ state: { tab: "stream" }, version: 2 }) },
  });
  assert.deepEqual(await tabTexts(page), ["Tune", "AutoEQ", "Setup", "Settings", "RazoveRez"]);
  assert.deepEqual(await markedTab(page), ["RazoveRez"]);
  await context.close();
});

test("engine pill follows the relay status; only the offline pill opens Setup", async () => {
  const context = await newContext();
  const shell = await openPage(context, { status: statuses.running() });
  const { page } = shell;
  const pill = page.locator(".pills > .pill").first();
  const look = async () => ({
    cls: await pill.getAttribute("class"),
    text: await pill.textContent(),
    title: await pill.getAttribute("title"),
  });
  const expect = async (status, cls, text, title = "Audio engine status") => {
    if (status) await shell.setStatus(status);
    await eventually(look, (l) => l.text === text + " · Lib OK");
    assert.deepEqual(await look(), { cls: "pill " + cls, text: text + " · Lib OK", title });
  };
  await expect(null, "ok", "Engine · live");
  await pill.click();
  assert.equal(await storedTab(shell), undefined, "a click on a healthy pill changes nothing");
  await expect(statuses.running({ receiving: false }), "ok", "Engine · idle");
  await expect({ ...statuses.running(), stats: {} }, "ok", "Engine · idle");
  const waiting = statuses.waiting('no active render endpoint matches "Buds"');
  await expect(waiting, "warn", "Engine · waiting", waiting.message);
  await expect({ ...statuses.running(), state: "off", active: false }, "warn", "Engine · off");
  await expect(
    statuses.error("unsupported output format"),
    "bad",
    "Engine · stopped",
    "unsupported output format",
  );
  assert.equal(await pill.evaluate((e) => getComputedStyle(e).cursor), "pointer");
  assert.equal(await page.locator(".pill", { hasText: "Safe Mode" }).count(), 0);

  await shell.setStatus(statuses.running({}, { safe: true }));
  const safe = page.locator(".pill.warn", { hasText: "Safe Mode" });
  await safe.waitFor();
  assert.equal(await safe.getAttribute("title"), "Audio Safe Mode is on (Settings)");

  await shell.setOffline("relay not running (Connection refused)");
  await expect(null, "bad", "Engine offline", "relay not running (Connection refused)");
  assert.equal(await page.locator(".pill", { hasText: "Safe Mode" }).count(), 0);
  await pill.click();
  assert.deepEqual(await markedTab(page), ["Setup"]);
  await context.close();
});

test("Overlay takes the shell's answer; the source switch opens Setup", async () => {
  const context = await newContext();
  const shell = await openPage(context, { status: statuses.running() });
  const { page } = shell;
  const overlay = page.getByRole("button", { name: "Overlay" });
  assert.equal(await overlay.getAttribute("title"), "Show or hide the in-game Live Tune overlay");
  // The HUD was opened from the tray: this click closes it, and the answer false keeps it unmarked.
  await shell.setCommandAnswer("toggle_hud", false);
  await overlay.click();
  await eventually(
    () => shell.callsOf("toggle_hud"),
    (c) => c.length === 1,
  );
  assert.equal(await overlay.getAttribute("class"), "pill btn");
  await shell.setCommandAnswer("toggle_hud", true);
  await overlay.click();
  await eventually(
    () => overlay.getAttribute("class"),
    (c) => c === "pill btn ok",
  );
  await shell.setCommandAnswer("toggle_hud", { reject: "cannot create the HUD window" });
  await overlay.click();
  await eventually(
    () => shell.callsOf("toggle_hud"),
    (c) => c.length === 3,
  );
  assert.equal(await overlay.getAttribute("class"), "pill btn ok", "a failure keeps the mark");

  await shell.clearCalls();
  const seg = page.locator(".seg.mode");
  assert.equal(await seg.getAttribute("title"), "Where the game sound comes from");
  assert.deepEqual(await seg.locator("button.on").allTextContents(), ["PC"]);
  await seg.getByRole("button", { name: "Console" }).click();
  assert.deepEqual(await seg.locator("button.on").allTextContents(), ["Console"]);
  assert.deepEqual(await markedTab(page), ["Setup"]);
  await page.getByRole("button", { name: "Tune", exact: true }).click();
  await seg.getByRole("button", { name: "Console" }).click();
  assert.deepEqual(await markedTab(page), ["Setup"], "choosing the chosen mode still opens Setup");
  assert.equal((await shell.storedState()).consoleMode, true);
  assert.deepEqual(
    await shell.relayCalls("setConfig"),
    [],
    "the switch sends nothing to the relay",
  );
  await context.close();
});

test("window buttons act on the window and follow its resized event", async () => {
  const context = await newContext();
  const shell = await openPage(context, { status: statuses.running() });
  const { page } = shell;
  const buttons = page.locator(".titlebar .winctl button");
  const looks = () =>
    buttons.evaluateAll((els) =>
      els.map((b) => [
        b.title,
        b.querySelector("svg").getAttribute("viewBox"),
        b.querySelector("path").getAttribute("d"),
      ]),
    );
  assert.deepEqual(await looks(), [
    ["Minimise", "0 0 10 10", "M1 5.5h8"],
    ["Maximise", "0 0 10 10", "M1.5 1.5h7v7h-7z"],
    ["Close", "0 0 10 10", "M1.5 1.5l7 7M8.5 1.5l-7 7"],
  ]);
  assert.equal(await buttons.nth(2).getAttribute("class"), "close");
  await buttons.nth(0).click();
  await buttons.nth(1).click();
  await buttons.nth(2).click();
  await eventually(
    () => shell.windowCalls(),
    (c) => c.includes("close"),
  );
  assert.deepEqual(
    (await shell.windowCalls()).filter((c) => c !== "isMaximized"),
    ["minimize", "toggleMaximize", "close"],
  );
  // A maximise from anywhere (a double press on the title row, the system) comes as a resized event.
  await shell.resize(true);
  await eventually(
    () => buttons.nth(1).getAttribute("title"),
    (t) => t === "Restore",
  );
  assert.equal(
    await buttons.nth(1).locator("path").getAttribute("d"),
    "M2.5 3.5h4v4h-4z M3.5 2.5h4v4",
  );
  await shell.resize(false);
  await eventually(
    () => buttons.nth(1).getAttribute("title"),
    (t) => t === "Maximise",
  );
  await context.close();
});

test("outside the shell: no window buttons, the Overlay mark toggles locally", async () => {
  const context = await newContext();
  const { page } = await openPage(context, { label: null });
  await page.locator(".statusbar .badge.ok").waitFor(); // the development stand-in answers
  assert.equal(await page.locator(".winctl").count(), 0);
  const overlay = page.getByRole("button", { name: "Overlay" });
  await overlay.click();
  assert.equal(await overlay.getAttribute("class"), "pill btn ok");
  await overlay.click();
  assert.equal(await overlay.getAttribute("class"), "pill btn");
  await context.close();
});
