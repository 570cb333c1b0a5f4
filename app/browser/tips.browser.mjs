// The tips bar: seeded first tip, paging with wrap, the 30 s step on the page clock, hiding for
// good, Help & FAQ, and a tips file that is missing or broken.
import { test } from "node:test";
import assert from "node:assert/strict";
import { readFileSync } from "node:fs";
import { eventually, newContext, openPage, statuses } from "./harness.mjs";

const shipped = JSON.parse(
  readFileSync(new URL("../public/help/tips.json", import.meta.url), "utf8"),
);
const position = (page) => page.locator(".tips .pager .small").textContent();
const tipText = (page) => page.locator(".tips .grow").textContent();

test("the shipped file holds the sixteen tips", () => {
  assert.equal(shipped.version, 1);
  assert.equal(shipped.tips.length, 16);
  assert.equal(shipped.tips[7], "In OBS, add http://127.0.0.1:47800/overlay as a Browser Source.");
});

test("seeded first tip, paging wraps at both ends, Help & FAQ keeps the bar", async () => {
  const context = await newContext();
  const { page } = await openPage(context, { status: statuses.running(), random: [0.999] });
  await page.locator(".tips").waitFor();
  assert.equal(await page.locator(".tips .badge").textContent(), "Tip");
  assert.equal(await position(page), "16/16");
  assert.equal(await tipText(page), shipped.tips[15]);
  const next = page.getByTitle("Next tip");
  const previous = page.getByTitle("Previous tip");
  assert.deepEqual([await previous.textContent(), await next.textContent()], ["‹", "›"]);
  await next.click();
  assert.deepEqual([await position(page), await tipText(page)], ["1/16", shipped.tips[0]]);
  await previous.click();
  assert.equal(await position(page), "16/16");
  await previous.click();
  assert.equal(await position(page), "15/16");

  await page.getByRole("button", { name: "Help & FAQ ›" }).click();
  assert.deepEqual(await page.locator(".tabs button.on").allTextContents(), ["Help"]);
  assert.equal(await page.locator(".tips").count(), 1);
  await context.close();
});

test("the next tip every 30 s of the page clock; paging does not restart the timer", async () => {
  const context = await newContext();
  const { page } = await openPage(context, {
    status: statuses.running(),
    random: [0.25],
    beforeLoad: (p) => p.clock.install(),
  });
  await page.locator(".tips").waitFor();
  assert.equal(await position(page), "5/16");
  await page.clock.runFor(29000);
  assert.equal(await position(page), "5/16");
  await page.clock.runFor(1000);
  assert.equal(await position(page), "6/16");
  await page.clock.runFor(20000);
  await page.getByTitle("Next tip").click();
  assert.equal(await position(page), "7/16");
  // Half a second more: the page sets its next tick while it draws the last one, and on a busy
  // machine the page clock moves on a little meanwhile. A timer restarted by the click would
  // still be 19.5 s away.
  await page.clock.runFor(10500);
  assert.equal(await position(page), "8/16", "the timer's own tick, 10 s after the click");
  await context.close();
});

test("hiding lasts across reloads", async () => {
  const context = await newContext();
  const { page } = await openPage(context, { status: statuses.running() });
  await page.locator(".tips").waitFor();
  const hide = page.getByTitle("Hide tips (turn back on in Settings)");
  assert.equal(await hide.textContent(), "✕");
  await hide.click();
  assert.equal(await page.locator(".tips").count(), 0);
  assert.equal(await page.evaluate(() => localStorage.getItem("korvane-tips-hidden")), "1");
  await page.reload();
  await page.locator(".statusbar").waitFor();
  await page.waitForLoadState("networkidle");
  assert.equal(await page.locator(".tips").count(), 0);
  // Any other value counts as not hidden.
  await page.evaluate(() => localStorage.setItem("korvane-tips-hidden", "0"));
  await page.reload();
  await page.locator(".tips").waitFor();
  await context.close();
});

for (const [name, reply] of [
  ["missing", { status: 404, body: "not found" }],
  ["not JSON", { status: 200, contentType: "application/json", body: "{ tips: [" }],
  ["without tips", { status: 200, contentType: "application/json", body: '{"version":1}' }],
]) {
  test(`a tips file ${name} shows no bar`, async () => {
    const context = await newContext();
    const { page } = await openPage(context, {
      status: statuses.running(),
      beforeLoad: (p) => p.route("**/help/tips.json", (route) => route.fulfill(reply)),
    });
    await page.waitForLoadState("networkidle");
    await eventually(
      () => page.locator(".statusbar .badge").textContent(),
      (t) => t === "Loaded",
    );
    assert.equal(await page.locator(".tips").count(), 0);
    await context.close();
  });
}

test("one tip: 1/1, and both arrows keep it", async () => {
  const context = await newContext();
  const { page } = await openPage(context, {
    status: statuses.running(),
    beforeLoad: (p) =>
      p.route("**/help/tips.json", (route) =>
        route.fulfill({
          status: 200,
          contentType: "application/json",
          body: '{"version":1,"tips":["Only tip"]}',
        }),
      ),
  });
  await page.locator(".tips").waitFor();
  await page.getByTitle("Next tip").click();
  await page.getByTitle("Previous tip").click();
  assert.deepEqual([await position(page), await tipText(page)], ["1/1", "Only tip"]);
  await context.close();
});
