// The Live Tune page in headless chromium against the real loopback server, fed by a scripted
// publisher (live_tune_harness). Usage: node live_tune.test.mjs BUILD_DIR [SCREENSHOT_DIR]
import { test, after, before } from "node:test";
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import { createInterface } from "node:readline";
import { mkdirSync } from "node:fs";
import path from "node:path";
import { chromium } from "playwright-core";

const buildDir = path.resolve(process.argv[2] ?? process.env.KORVANE_BUILD_DIR ?? "build");
const shotDir = path.resolve(process.argv[3] ?? path.join(buildDir, "live-tune-screens"));
const executablePath = process.env.CHROMIUM ?? "/usr/bin/chromium";

let harness, lines, base, browser;

// One command to the harness, one answer line back.
function send(command) {
  return new Promise((resolve, reject) => {
    lines.once("line", (l) => (l === "ok" ? resolve() : reject(new Error(l))));
    harness.stdin.write(command + "\n");
  });
}
const publish = (state) => send("publish " + JSON.stringify(state));

before(async () => {
  harness = spawn(path.join(buildDir, "app/backend/live_tune_harness"), ["0"], {
    stdio: ["pipe", "pipe", "inherit"],
  });
  lines = createInterface({ input: harness.stdout });
  const first = await new Promise((resolve) => lines.once("line", resolve));
  const m = /^port (\d+)$/.exec(first);
  assert.ok(m, "harness said: " + first);
  base = `http://127.0.0.1:${m[1]}`;
  browser = await chromium.launch({
    executablePath,
    headless: true,
    args: [
      "--disable-gpu",
      "--disable-quic",
      "--no-first-run",
      "--disable-background-networking",
      "--disable-component-update",
      "--disable-sync",
    ],
  });
  mkdirSync(shotDir, { recursive: true });
});

after(async () => {
  if (browser) await browser.close();
  if (harness) {
    harness.stdin.end("quit\n");
    harness.kill();
  }
});

async function open(query = "") {
  const page = await browser.newPage({ viewport: { width: 420, height: 260 } });
  await page.goto(`${base}/overlay${query}`);
  return page;
}
const text = (page, id) => page.locator("#" + id).textContent();
const shown = (page, selector) => page.locator(selector).isVisible();
const widthPct = (page, id) =>
  page.locator("#" + id).evaluate((el) => parseFloat(el.style.width || "0"));
const backing = (page) =>
  page.locator("#card").evaluate((el) => getComputedStyle(el).backgroundColor);

test("before any state: the defaults", async () => {
  const page = await open();
  assert.equal(await page.title(), "Korvane Live Tune");
  assert.equal(await text(page, "game"), "Korvane");
  assert.equal(await text(page, "state"), "Paused");
  assert.equal(await text(page, "headphone"), "No headphone");
  assert.equal(await page.locator("#card.live").count(), 0);
  assert.equal(await widthPct(page, "meterL"), 0);
  await page.close();
});

test("a live state fills the card; missing members go back to their defaults", async () => {
  const page = await open();
  await publish({ live: true, game: "", upmix: "off", latencyMs: 0, peakL: -30 });
  await page.locator("#card.live").waitFor();
  assert.equal(await text(page, "state"), "Live");
  assert.equal(await text(page, "game"), "Korvane");
  assert.equal(await text(page, "upmix"), "");
  assert.equal(await text(page, "latency"), "");
  assert.equal(await widthPct(page, "meterL"), 50);
  assert.equal(await widthPct(page, "meterR"), 0);

  await publish({
    live: true, game: "Hell Let Loose", style: "Competitive", headphone: "HD 600",
    upmix: "wide", hrir: "sadie-d2-kemar", latencyMs: 12.345, boostDb: 4, peakL: 0, peakR: -70,
  });
  await page.locator("#game", { hasText: "Hell Let Loose" }).waitFor();
  assert.equal(await text(page, "style"), "Competitive");
  assert.equal(await text(page, "headphone"), "HD 600");
  assert.equal(await text(page, "upmix"), "Dodova+ wide");
  assert.equal(await text(page, "latency"), "12.3 ms");
  assert.equal(await text(page, "boost"), "Boost +4 dB");
  assert.equal(await text(page, "hrir"), "sadie-d2-kemar");
  assert.equal(await widthPct(page, "meterL"), 100);
  assert.equal(await widthPct(page, "meterR"), 0);

  // Texts are shown as text, never as markup.
  await publish({ live: false, game: "<img src=x onerror=alert(1)><b>bold</b>" });
  await page.locator("#state", { hasText: "Paused" }).waitFor();
  assert.equal(await text(page, "game"), "<img src=x onerror=alert(1)><b>bold</b>");
  assert.equal(await page.locator("#game *").count(), 0);
  assert.equal(await text(page, "headphone"), "No headphone");
  assert.equal(await page.locator("#card.live").count(), 0);
  await page.close();
});

test("a new page picks up the current state from /state", async () => {
  await publish({ live: true, game: "Arma", peakL: -6, peakR: -12 });
  const page = await open();
  await page.locator("#game", { hasText: "Arma" }).waitFor();
  assert.equal(await text(page, "state"), "Live");
  await page.close();
});

test("backing opacity from bg", async () => {
  const cases = [
    ["?bg=50", "rgba(8, 10, 13, 0.5)"],
    ["?bg=250", "rgb(8, 10, 13)"],
    ["?bg=abc", "rgba(8, 10, 13, 0.9)"],
    ["?bg=", "rgba(8, 10, 13, 0)"],
    ["", "rgba(8, 10, 13, 0.9)"],
  ];
  for (const [query, colour] of cases) {
    const page = await open(query);
    assert.equal(await backing(page), colour, query);
    await page.close();
  }
});

test("layouts and the compact switch", async () => {
  await publish({
    live: true, game: "Squad", style: "Tactical", headphone: "DT 990", upmix: "immersive",
    hrir: "sadie-h3", latencyMs: 9.8, boostDb: 3, peakL: -9, peakR: -14,
  });
  const cases = [
    // query, detail line shown, meters shown, screenshot name
    ["", true, true, "card"],
    ["?layout=bar", false, false, "bar"],
    ["?layout=corner", false, true, "corner"],
    ["?layout=Bar", true, true, null], // not exact: the card layout
    ["?compact=1", false, false, null],
    ["?compact=0", false, false, null],
    ["?layout=corner&compact=yes&bg=60", false, false, null],
  ];
  for (const [query, detail, meters, shot] of cases) {
    const page = await open(query);
    await page.locator("#game", { hasText: "Squad" }).waitFor();
    assert.equal(await shown(page, ".detail"), detail, query + " detail");
    assert.equal(await shown(page, ".meters"), meters, query + " meters");
    if (shot) await page.screenshot({ path: path.join(shotDir, shot + ".png") });
    await page.close();
  }
  // The bar is one line; the corner card sits at the bottom right.
  const bar = await open("?layout=bar");
  await bar.locator("#game", { hasText: "Squad" }).waitFor();
  const box = await bar.locator("#card").boundingBox();
  assert.ok(box.height < 40, "bar height " + box.height);
  await bar.close();
  const corner = await open("?layout=corner");
  const c = await corner.locator("#card").boundingBox();
  assert.ok(c.x + c.width > 400 && c.y + c.height > 240, JSON.stringify(c));
  await corner.close();
});

test("offline while the server is gone, live again when it is back", async () => {
  await publish({ live: true, game: "Squad" });
  const page = await open();
  await page.locator("#card.live").waitFor();
  await send("down");
  await page.locator("#state", { hasText: "Offline" }).waitFor({ timeout: 10000 });
  assert.equal(await page.locator("#card.live").count(), 0);
  assert.equal(await text(page, "game"), "Squad"); // the other texts stay
  await page.screenshot({ path: path.join(shotDir, "offline.png") });
  await send("up");
  await publish({ live: true, game: "Back again" });
  await page.locator("#game", { hasText: "Back again" }).waitFor({ timeout: 15000 });
  assert.equal(await text(page, "state"), "Live");
  await page.close();
});
