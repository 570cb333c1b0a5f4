// The AutoEQ page against the shipped index, with the profile downloads routed to the real AutoEq
// fixtures (nothing reaches the network): search and Smart Pick, picks that download, fail and
// come from the cache, the graph's curves, adding to My Headphones, and own EQ texts.
import { test } from "node:test";
import assert from "node:assert/strict";
import { existsSync, readFileSync } from "node:fs";
import path from "node:path";
import { fileURLToPath } from "node:url";
import { eventually, mainViewport, newContext, openPage, statuses } from "./harness.mjs";

const appDir = path.resolve(path.dirname(fileURLToPath(import.meta.url)), "..");
const fixtures = path.join(appDir, "autoeq/fixtures");
const indexSize = JSON.parse(
  readFileSync(path.join(appDir, "public/autoeq-index.json"), "utf8"),
).length;
const sonyPeq = readFileSync(
  path.join(fixtures, "Rtings/over-ear/Sony WH-1000XM4/Sony WH-1000XM4 ParametricEQ.txt"),
  "utf8",
);

/** The fixture file for a download address below the results folder, or null. */
function fixtureOf(url) {
  const at = url.indexOf("/results/");
  if (at < 0) return null;
  const rel = decodeURIComponent(url.slice(at + "/results/".length));
  const file = path.resolve(fixtures, rel);
  return file.startsWith(fixtures + path.sep) && existsSync(file) ? file : null;
}

/**
 * Routes every request that leaves the page's origin: profile files come from the fixtures (404
 * for the others), `edit(file, text)` may change what is served; with `cut` every one fails.
 */
async function routeDownloads(page, { cut = false, edit = (_f, t) => t, hold = null } = {}) {
  await page.unroute("**");
  await page.route(
    (url) => url.hostname !== "127.0.0.1",
    async (route) => {
      if (cut) return route.abort("internetdisconnected");
      if (hold) await hold;
      const file = fixtureOf(route.request().url());
      if (!file) return route.fulfill({ status: 404, body: "404: Not Found" });
      return route.fulfill({ status: 200, body: edit(file, readFileSync(file, "utf8")) });
    },
  );
}

const stored = (state) => ({ "korvane-state": JSON.stringify({ state, version: 2 }) });

async function openAutoEq(context, state = {}, routes = {}) {
  const shell = await openPage(context, {
    status: statuses.running(),
    storage: stored({ tab: "autoeq", ...state }),
    beforeLoad: (p) => routeDownloads(p, routes),
  });
  await shell.page.locator(".search").waitFor();
  return shell;
}

const legend = (page) => page.locator("main .graph + .row .muted").allTextContents();
const rowDetails = (page) => page.locator(".results .result span.small").allTextContents();
const primary = (page) => page.locator("main button.primary");
const resultRow = (page, name, detail) =>
  page
    .locator(".result")
    .filter({ has: page.locator("span:first-child", { hasText: new RegExp(`^${name}$`) }) })
    .filter({ has: page.locator("span.small", { hasText: new RegExp(`^${detail}`) }) });

test("AutoEQ: search, Smart Pick, a failed pick, a pick with its curves, Add and the cache", async () => {
  const context = await newContext(mainViewport);
  const shell = await openAutoEq(context);
  const { page } = shell;
  const search = page.locator(".search");
  await eventually(
    () => search.getAttribute("placeholder"),
    (p) => p === `Search ${indexSize.toLocaleString("en-US")} AutoEq profiles…`,
  );
  assert.equal(await search.evaluate((el) => el === document.activeElement), true);
  // An empty query: the first 300 entries, one row per model.
  const first = await page.locator(".results .result").count();
  assert.ok(first > 50 && first < 300, `${first} rows`);
  assert.equal(await page.locator("main h2").nth(1).textContent(), "Frequency response");
  assert.equal(
    await page.locator("main .empty").textContent(),
    "Pick a headphone to see its measurement and correction.",
  );

  // Smart Pick: one row per model with the most trusted source and the count of the others.
  await search.fill("wh-1000xm4 sony");
  assert.deepEqual(await page.locator(".results .result span:first-child").allTextContents(), [
    "Sony WH-1000XM4",
    "Sony WH-1000XM4 (ANC Off)",
    "Sony WH-1000XM4 (ANC on)",
  ]);
  assert.equal((await rowDetails(page))[0], "oratory1990 · +2 more");

  // The preferred profile is not among the fixtures: its error line, no editor, no Add.
  await resultRow(page, "Sony WH-1000XM4", "oratory1990").click();
  await eventually(
    () => page.locator("main .error").textContent(),
    (t) => t === "Error: Sony WH-1000XM4: download failed (404)",
  );
  assert.equal(await page.locator("textarea.peq").count(), 0);
  assert.equal(await primary(page).isDisabled(), true);
  assert.equal(await page.locator("main .empty").count(), 1);

  // Every measurement: no counts; the Rtings one downloads with its curves.
  await page.getByRole("button", { name: "Smart Pick" }).click();
  assert.equal(await page.getByRole("button", { name: "Smart Pick" }).getAttribute("class"), null);
  assert.ok((await rowDetails(page)).every((d) => !d.includes("more")));
  await resultRow(page, "Sony WH-1000XM4", "Rtings").click();
  await eventually(
    () => legend(page),
    (l) => l.join("/") === "Measured/Target/With EQ",
  );
  assert.equal(await page.locator("main .error").count(), 0);
  assert.equal(await page.locator("main h2").nth(1).textContent(), "Sony WH-1000XM4 — Rtings");
  assert.equal(await page.locator("textarea.peq").inputValue(), sonyPeq);
  assert.equal(await page.locator(".result.on").count(), 1);
  assert.equal(await primary(page).textContent(), "Add to My Headphones");
  assert.equal(await primary(page).isDisabled(), false);
  const keys = await page.evaluate(() =>
    Object.keys(localStorage).filter((k) => k.startsWith("aeq:")),
  );
  assert.deepEqual(keys.map((k) => decodeURIComponent(k.slice(k.lastIndexOf("/") + 1))).sort(), [
    "Sony WH-1000XM4 ParametricEQ.txt",
    "Sony WH-1000XM4.csv",
  ]);
  await shell.screenshot("autoeq-picked");

  // Add: the Tune page with the card active and the correction sent.
  await shell.clearCalls();
  await primary(page).click();
  await page.locator(".hp-card.on").waitFor();
  assert.equal(
    await page.locator("main .chip-sm").first().textContent(),
    "EQ on · Sony WH-1000XM4",
  );
  const state = await shell.storedState();
  assert.equal(state.tab, "tune");
  assert.equal(state.eqMode, "eq");
  assert.deepEqual(state.headphones, [
    {
      name: "Sony WH-1000XM4",
      source: "Rtings",
      path: "Rtings/over-ear/Sony%20WH-1000XM4",
      eqText: sonyPeq,
      kind: "over-ear",
      id: "Sony WH-1000XM4|Rtings",
    },
  ]);
  await eventually(
    () => shell.relayCalls("setEq"),
    (c) =>
      c.length > 0 && /Filter 3: ON PK Fc 2181 Hz Gain 6\.2 dB Q 3\.07/.test(c.at(-1).params.text),
  );

  // Back with the network cut: the cached profile, already kept.
  await routeDownloads(page, { cut: true });
  await page.locator(".tabs button", { hasText: "AutoEQ" }).click();
  await page.locator(".search").fill("sony wh-1000xm4");
  await page.getByRole("button", { name: "Smart Pick" }).click();
  await resultRow(page, "Sony WH-1000XM4", "Rtings").click();
  await eventually(
    () => legend(page),
    (l) => l.join("/") === "Measured/Target/With EQ",
  );
  assert.equal(await primary(page).textContent(), "In My Headphones");
  assert.equal(await primary(page).isDisabled(), true);
  const editor = page.locator("textarea.peq");
  await editor.fill(sonyPeq + "\n\n");
  assert.equal(await primary(page).textContent(), "In My Headphones", "blank ends are no edit");
  await editor.fill(sonyPeq.replace("Gain 6.2 dB", "Gain 4.0 dB"));
  assert.equal(await primary(page).textContent(), "Update My Headphones");
  await editor.fill("");
  assert.equal(await primary(page).isDisabled(), true);
  await editor.fill(sonyPeq.replace("Gain 6.2 dB", "Gain 4.0 dB"));
  await primary(page).click();
  await page.locator(".hp-card.on").waitFor();
  assert.match((await shell.storedState()).headphones[0].eqText, /Gain 4\.0 dB/);
  await context.close();
});

test("AutoEQ: no target column, no measurement table, an own text, refused bands", async () => {
  const context = await newContext(mainViewport);
  const dropTarget = (file, text) =>
    file.endsWith("ATH-M50x.csv")
      ? text
          .split("\n")
          .map((l) => l.split(",").slice(0, -1).join(","))
          .join("\n")
      : text;
  const shell = await openAutoEq(context, {}, { edit: dropTarget });
  const { page } = shell;
  await page.getByRole("button", { name: "Smart Pick" }).click();
  await page.locator(".search").fill("ath-m50x innerfidelity");
  await resultRow(page, "Audio-Technica ATH-M50x", "Innerfidelity").click();
  await eventually(
    () => legend(page),
    (l) => l.join("/") === "Measured/With EQ",
  );

  // crinacle publishes no measurement tables: the EQ curve alone.
  await page.locator(".search").fill("blessing 2 crinacle");
  await resultRow(page, "Moondrop Blessing 2", "crinacle · 711").click();
  await eventually(
    () => legend(page),
    (l) => l.join("/") === "EQ curve",
  );
  assert.equal(await page.locator("main .error").count(), 0);

  // Import mode while a download is held: "Downloading…" goes at once, the late answer is dropped.
  let release;
  await routeDownloads(page, { hold: new Promise((r) => (release = r)) });
  await page.locator(".search").fill("ath-m50x rtings");
  await resultRow(page, "Audio-Technica ATH-M50x", "Rtings").click();
  await page.getByText("Downloading…").waitFor();
  await page.getByRole("button", { name: "Import my own EQ (ParametricEQ text)" }).click();
  assert.equal(await page.getByText("Downloading…").count(), 0);
  release();
  await new Promise((r) => setTimeout(r, 300));
  assert.equal(await page.locator("textarea.peq").inputValue(), "");
  assert.equal(await page.locator("main h2").nth(1).textContent(), "Import your own EQ");
  assert.equal(await page.locator(".result.on").count(), 0);

  // An own text: invalid, only a preamp, refused bands, then a good one under a padded name.
  const editor = page.locator("textarea.peq");
  assert.equal(
    await editor.getAttribute("placeholder"),
    [
      "Preamp: -6.0 dB",
      "Filter 1: ON LSC Fc 105 Hz Gain 4.5 dB Q 0.70",
      "Filter 2: ON PK Fc 3000 Hz Gain -2.0 dB Q 1.40",
    ].join("\n"),
  );
  await page.getByPlaceholder("Headphone name").fill("  My IEM  ");
  await page.getByLabel("Headphone type").selectOption("in-ear");
  await editor.fill("hello");
  assert.equal(
    await page.locator("main .small.error").textContent(),
    "Not a valid ParametricEQ text",
  );
  assert.equal(await primary(page).isDisabled(), true);
  await editor.fill("Preamp: -4.5 dB");
  assert.equal(await page.locator("main .small.error").count(), 1);
  assert.deepEqual(await legend(page), ["EQ curve"]);
  await editor.fill(
    "Preamp: -3 dB\nFilter 1: ON PK Fc 1000 Hz Gain 3 dB Q 1\nFilter 2: ON PK Fc 0 Hz Gain 3 dB Q 1\n",
  );
  assert.equal(await page.locator("main .small.error").count(), 0);
  assert.match(await page.locator("main .warnc").textContent(), /: Filter 2$/);
  assert.equal(await primary(page).textContent(), "Add to My Headphones");
  await shell.screenshot("autoeq-import");
  await shell.clearCalls();
  await primary(page).click();
  await page.locator(".hp-card.on").waitFor();
  assert.equal(await page.locator(".hp-card.on .name").textContent(), "My IEM");
  assert.equal(await page.locator(".hp-card.on .txt .small").textContent(), "IEM · custom");
  assert.equal((await shell.storedState()).activeHeadphone, "My IEM|custom");
  const sent = await eventually(
    () => shell.relayCalls("setEq"),
    (c) => c.length > 0 && /Fc 1000 Hz/.test(c.at(-1).params.text),
  );
  assert.doesNotMatch(sent.at(-1).params.text, /Fc 0 Hz/);
  assert.doesNotMatch(sent.at(-1).params.text, /Filter 2/);
  await context.close();
});

test("AutoEQ: a missing index shows its error and keeps the loading placeholder", async () => {
  const context = await newContext(mainViewport);
  const shell = await openPage(context, {
    storage: stored({ tab: "autoeq" }),
    beforeLoad: (p) =>
      p.route("**/autoeq-index.json", (route) => route.fulfill({ status: 404, body: "" })),
  });
  const { page } = shell;
  await eventually(
    () => page.locator("main .error").textContent(),
    (t) => t === "Error: AutoEq index missing; run npm run build in app/",
  );
  assert.equal(
    await page.locator(".search").getAttribute("placeholder"),
    "Loading AutoEq profiles…",
  );
  assert.equal(await page.locator(".results .empty").count(), 0);
  await context.close();
});

test("AutoEQ offline: a plain message, Retry, the import offered, and no stale error", async () => {
  const context = await newContext(mainViewport);
  const shell = await openAutoEq(context, {}, { cut: true });
  const { page } = shell;
  await page.getByRole("button", { name: "Smart Pick" }).click();
  await page.locator(".search").fill("sony wh-1000xm4");
  await resultRow(page, "Sony WH-1000XM4", "Rtings").click();
  const notice = page.locator("main .notice");
  await notice.waitFor();
  assert.equal(
    await notice.locator(".grow").textContent(),
    "The profile of Sony WH-1000XM4 could not be downloaded: there is no internet connection.",
  );
  assert.deepEqual(await notice.locator("button").allTextContents(), ["Retry", "Import my own EQ"]);
  assert.equal(await page.locator("main .error").count(), 0);
  assert.equal(await page.locator("main .empty").count(), 0, "no 'Pick a headphone' box");
  assert.equal(await primary(page).isDisabled(), true);
  await shell.screenshot("autoeq-offline");

  // Retry while still offline says the same; back online it loads the profile.
  await notice.getByRole("button", { name: "Retry" }).click();
  await notice.waitFor();
  await routeDownloads(page);
  await notice.getByRole("button", { name: "Retry" }).click();
  await eventually(
    () => legend(page),
    (l) => l.join("/") === "Measured/Target/With EQ",
  );
  assert.equal(await notice.count(), 0);

  // Offline again, a failed pick, then the import: nothing of the failure stays.
  await routeDownloads(page, { cut: true });
  await page.locator(".search").fill("ath-m50x innerfidelity");
  await resultRow(page, "Audio-Technica ATH-M50x", "Innerfidelity").click();
  await notice.waitFor();
  await notice.getByRole("button", { name: "Import my own EQ" }).click();
  assert.equal(await page.locator("main h2").nth(1).textContent(), "Import your own EQ");
  assert.equal(await notice.count(), 0);
  assert.equal(await page.locator("main .error").count(), 0);
  await context.close();
});

test("AutoEQ: result rows cut a long name and keep the source whole", async () => {
  const context = await newContext(mainViewport);
  const shell = await openAutoEq(context);
  const { page } = shell;
  await eventually(
    () => page.locator(".results .result").count(),
    (n) => n > 100,
  );
  for (const query of ["", "in-ear", "crinacle", "innerfidelity"]) {
    await page.locator(".search").fill(query);
    const rows = await page.locator(".results .result").evaluateAll((rs) =>
      rs.map((r) => {
        const [name, source] = r.children;
        return {
          inside: r.scrollWidth <= r.clientWidth,
          sourceWhole: source.scrollWidth <= source.clientWidth,
          nameCut: name.scrollWidth > name.clientWidth,
          title: r.title,
          name: name.textContent,
        };
      }),
    );
    assert.ok(rows.length > 0, query);
    for (const row of rows) {
      assert.ok(row.inside, `${row.title} stays inside its row`);
      assert.ok(row.sourceWhole, `${row.title} keeps its source whole`);
      assert.ok(row.title.startsWith(row.name + " · "), row.title);
    }
  }
  await context.close();
});
