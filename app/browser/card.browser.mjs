// The Quick Tune card at its window size, alone and beside the main window in one browser context
// (the two share local storage, as the two windows of the application do).
import { test } from "node:test";
import assert from "node:assert/strict";
import {
  cardViewport,
  eventually,
  mainViewport,
  newContext,
  openPage,
  statuses,
} from "./harness.mjs";

const openCard = async (context, options = {}) => {
  const card = await openPage(context, { label: null, query: "?view=card", ...options });
  await card.page.setViewportSize(cardViewport);
  await card.page.locator(".quick").waitFor();
  return card;
};
const chipsOn = (page) => page.locator(".quick .chip.on").allTextContents();
const output = (page, label) =>
  page.locator(".quick .slider", { hasText: label }).locator("output");

test("card: controls of a game without a tune, the volume table, Boost", async () => {
  const context = await newContext(cardViewport);
  const { page } = await openCard(context);
  assert.equal(await page.locator(".qbar .brand").textContent(), "Quick Tune");
  assert.equal(await page.locator(".winctl").count(), 0, "no window buttons in a plain browser");
  assert.deepEqual(await chipsOn(page), ["Natural"]);
  assert.equal(await output(page, "Self Gun").textContent(), "0");
  assert.equal(await output(page, "Bass cut").textContent(), "0");
  assert.equal(await page.getByLabel("Dodova+").inputValue(), "off");
  assert.deepEqual(await page.getByLabel("Dodova+").locator("option").allTextContents(), [
    "Off",
    "Wide",
    "Front Stage",
    "Immersive",
    "Competitive",
  ]);
  assert.equal(await page.getByLabel("Game").inputValue(), "general");

  const volume = page.getByRole("slider", { name: "Volume" });
  for (const [value, shown, title] of [
    ["-40", "1%", "-40.0 dB"],
    ["0", "100%", "0.0 dB"],
    ["6", "200%", "+6.0 dB"],
    ["-6", "50%", "-6.0 dB"],
    ["2.5", "133%", "+2.5 dB"],
  ]) {
    await volume.fill(value);
    assert.deepEqual(
      [
        await output(page, "Volume").textContent(),
        await output(page, "Volume").getAttribute("title"),
      ],
      [shown, title],
    );
  }

  // The first change of a game without a tune stores the default tune with that change.
  await page.getByLabel("Game").selectOption("valorant");
  await page.getByRole("slider", { name: "Self Gun" }).fill("37");
  assert.equal(await output(page, "Self Gun").textContent(), "37");
  const state = await page.evaluate(() => JSON.parse(localStorage.getItem("korvane-state")).state);
  assert.deepEqual(state.tunes.valorant, {
    style: "natural",
    selfGun: 37,
    bassCut: 0,
    hrir: "kemar",
  });
  await page.getByLabel("Dodova+").selectOption("off");
  assert.equal(
    (await page.evaluate(() => JSON.parse(localStorage.getItem("korvane-state")).state)).tunes
      .valorant.upmix,
    "off",
  );

  const boost = page.locator(".quick .seg button");
  await boost.nth(1).click();
  assert.deepEqual(await page.locator(".quick .seg button.on").allTextContents(), ["Lo"]);
  await context.close();
});

test("card: a stored style that the library lacks and a Boost off the steps mark nothing", async () => {
  const context = await newContext(cardViewport);
  const state = {
    game: "cs2",
    boostDb: 5,
    eqMode: "none",
    tunes: { cs2: { style: "gone", selfGun: 40, bassCut: 10, hrir: "kemar", upmix: "wide" } },
  };
  const { page } = await openCard(context, {
    storage: { "korvane-state": JSON.stringify({ state, version: 2 }) },
  });
  assert.deepEqual(await chipsOn(page), []);
  assert.equal(await page.locator(".quick .seg button.on").count(), 0);
  assert.equal(await page.getByLabel("Dodova+").inputValue(), "wide");
  assert.equal(
    await page.locator(".quick label", { hasText: "Tuning style" }).textContent(),
    "Tuning style · off (No EQ is on)",
  );
  // Chips stay usable in No EQ; the change is stored.
  await page.getByRole("button", { name: "Cinematic" }).click();
  assert.deepEqual(await chipsOn(page), ["Cinematic"]);
  await page.locator(".quick .seg button", { hasText: "Hi" }).click();
  assert.equal(
    (await page.evaluate(() => JSON.parse(localStorage.getItem("korvane-state")).state)).boostDb,
    12,
  );
  await context.close();
});

test("card in its window: compact window buttons and the bar at the edges", async () => {
  const context = await newContext(cardViewport);
  const card = await openCard(context, { label: "card" });
  const { page } = card;
  assert.deepEqual(
    await page.locator(".qbar .winctl button").evaluateAll((bs) => bs.map((b) => b.title)),
    ["Minimise", "Close"],
  );
  assert.deepEqual(
    await page
      .locator("[data-korvane-drag-region]")
      .evaluateAll((els) => els.map((e) => e.className)),
    ["qbar", "brand", "grow"],
  );
  const bar = await page.locator(".qbar").boundingBox();
  assert.deepEqual([bar.x, bar.y, bar.width, bar.height], [0, 0, cardViewport.width, 36]);
  const button = await page.locator(".qbar .winctl button").first().boundingBox();
  assert.equal(button.width, 40);
  await page.locator(".qbar .winctl button.close").click();
  await eventually(
    () => card.windowCalls(),
    (c) => c.includes("close"),
  );
  await card.screenshot("card");
  await context.close();
});

test("card and main window share the state: style, audio off and volume travel", async () => {
  const context = await newContext(mainViewport);
  const main = await openPage(context, { status: statuses.running() });
  await eventually(
    () => main.page.locator(".statusbar .badge").textContent(),
    (t) => t === "Loaded",
  );
  const card = await openCard(context);

  // A style chip on the card: main marks it and its engine loop sends the new EQ.
  await main.clearCalls();
  await card.page.getByRole("button", { name: "Footstep Focus" }).click();
  await eventually(
    () => main.page.locator(".statusbar .c2").textContent(),
    (t) => t === "Footstep Focus",
  );
  const eq = await eventually(
    () => main.relayCalls("setEq"),
    (c) => c.length > 0,
  );
  assert.match(eq.at(-1).params.text, /Filter 1: ON PK Fc 2200 Hz Gain 3\.0 dB/);

  // Audio off on the card: main sends the switch.
  await card.page.locator(".qbar .toggle").click();
  await eventually(
    () => main.relayCalls("setConfig"),
    (c) => c.some((x) => x.params.active === false),
  );
  assert.deepEqual(
    (await main.relayCalls("setConfig")).filter((x) => "active" in x.params).map((x) => x.params),
    [{ active: false }],
  );
  await eventually(
    () => main.page.locator(".dock .group b").first().textContent(),
    (t) => t === "OFF",
  );
  // ... and back on in the main window redraws the card's switch.
  await main.page.locator(".dock .toggle").click();
  await eventually(
    () => card.page.locator(".qbar .toggle").getAttribute("class"),
    (c) => c === "toggle on",
  );

  // A volume change on main reaches the card.
  await main.page.getByRole("slider", { name: "Korvane volume" }).fill("-6");
  await eventually(
    () => output(card.page, "Volume").textContent(),
    (t) => t === "50%",
  );
  assert.equal(await output(card.page, "Volume").getAttribute("title"), "-6.0 dB");
  await card.screenshot("card-beside-main");
  await context.close();
});
