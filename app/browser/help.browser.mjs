// The Help page and its guides: FAQ search, self-check entries, the diagnostic recording on the
// page clock, the guides' topic filter, Prev/Next at the ends, and "Open this screen".
import { test } from "node:test";
import assert from "node:assert/strict";
import { readFileSync } from "node:fs";
import { eventually, newContext, openPage, statuses } from "./harness.mjs";

const shippedFaq = JSON.parse(readFileSync(new URL("../public/help/faq.json", import.meta.url)));
const shippedGuides = JSON.parse(
  readFileSync(new URL("../public/help/videos.json", import.meta.url)),
);
const stored = (fields = {}) => ({
  "korvane-state": JSON.stringify({ state: { tab: "help", ...fields }, version: 2 }),
});
const faq = (page) => page.locator(".faq-panel");
const faqShown = (page) =>
  faq(page).evaluate((el) =>
    [...el.querySelectorAll("h3, details summary, .empty")].map((e) => e.textContent),
  );

test("the shipped help files: 4 sections with 21 entries, 9 guides; the model count is the index's", () => {
  assert.deepEqual(
    shippedFaq.sections.map((s) => [s.title, s.items.length]),
    [
      ["Getting started", 4],
      ["Sound and tuning", 5],
      ["Streaming and overlay", 6],
      ["Problems", 6],
    ],
  );
  const index = JSON.parse(readFileSync(new URL("../public/autoeq-index.json", import.meta.url)));
  const autoeq = shippedFaq.sections[1].items[0].a;
  assert.match(autoeq, new RegExp(`\\(${index.length.toLocaleString("en-US")} models\\)`));
  assert.deepEqual(
    shippedGuides.videos.map((g) => [g.id, g.steps.length, g.tab]),
    [
      ["first-setup", 4, "setup"],
      ["autoeq", 4, "autoeq"],
      ["game-tunes", 4, "tune"],
      ["universal", 3, "tune"],
      ["presets", 3, "tune"],
      ["console", 4, "setup"],
      ["razoverez", 4, "stream"],
      ["overlay", 3, "settings"],
      ["fix", 5, "setup"],
    ],
  );
});

test("FAQ: every entry closed at first, the trimmed search ignoring case, and nothing found", async () => {
  const context = await newContext();
  const { page } = await openPage(context, { status: statuses.running(), storage: stored() });
  await eventually(
    () => faq(page).locator("details").count(),
    (n) => n === 21,
  );
  assert.equal(await faq(page).locator("details[open]").count(), 0);
  assert.equal(await faq(page).locator("h3").count(), 4);
  const search = page.getByRole("textbox", { name: "Search help" });
  assert.equal(await search.getAttribute("placeholder"), "Search help…");
  await search.fill("  OBS  ");
  assert.deepEqual(await faqShown(page), [
    "Streaming and overlay",
    "How do I show my tune in OBS?",
  ]);
  await faq(page).locator("summary").click();
  assert.match(await faq(page).locator("details p").textContent(), /127\.0\.0\.1:47800\/overlay/);
  await search.fill("zzz");
  assert.deepEqual(await faqShown(page), ["Nothing matches."]);
  await context.close();
});

test("FAQ file missing: the box says so, also while searching", async () => {
  const context = await newContext();
  const { page } = await openPage(context, {
    status: statuses.running(),
    storage: stored(),
    beforeLoad: (p) => p.route("**/help/faq.json", (r) => r.fulfill({ status: 404, body: "" })),
  });
  await eventually(
    () => faqShown(page),
    (t) => t[0] === "Help file not found.",
  );
  await page.getByRole("textbox", { name: "Search help" }).fill("obs");
  assert.deepEqual(await faqShown(page), ["Nothing matches."]);
  await context.close();
});

test("self-check: the entries of a report, no problems, and a failure at the page's foot", async () => {
  const context = await newContext();
  const report = {
    devices: [],
    lastError: "output init failed",
    issues: [
      {
        id: "a",
        severity: "warn",
        device: "Headphones (USB Audio)",
        text: "Loudness Equalization is on",
        fix: "Turn it off in Sound settings.",
      },
      { id: "b", severity: "info", text: "No capture input", fix: "Plug one in." },
    ],
  };
  const shell = await openPage(context, {
    status: statuses.running(),
    storage: stored(),
    relayAnswers: { checks: report },
  });
  const { page } = shell;
  const button = page.getByRole("button", { name: "Run self-check" });
  await button.click();
  const entries = page.locator(".issues > li");
  await eventually(
    () => entries.count(),
    (n) => n === 3,
  );
  assert.deepEqual(
    await entries.evaluateAll((els) => els.map((e) => [e.className, e.textContent])),
    [
      ["sev-error", "Last audio error: output init failed"],
      [
        "sev-warn",
        "Loudness Equalization is on (Headphones (USB Audio))Turn it off in Sound settings.",
      ],
      ["sev-info", "No capture inputPlug one in."],
    ],
  );
  await shell.setRelayAnswer("checks", { devices: [], issues: [] });
  await button.click();
  await eventually(
    () => page.locator(".help .panel .ok").textContent(),
    (t) => t === "No problems found.",
  );
  await shell.setRelayAnswer("checks", { devices: [], issues: [], lastError: "x" });
  await button.click();
  await eventually(
    () => entries.allTextContents(),
    (t) => t.length === 1 && t[0] === "Last audio error: x",
  );
  await shell.setRelayAnswer("checks", { reject: "cannot enumerate devices" });
  await button.click();
  await eventually(
    () => page.locator(".help > .error").textContent(),
    (t) => t === "cannot enumerate devices",
  );
  assert.equal(await entries.count(), 1, "the last report stays");
  await context.close();
});

test("diagnostic recording: progress on the page clock to Saved to, and a refused second start", async () => {
  const context = await newContext();
  const shell = await openPage(context, {
    status: statuses.running(),
    storage: stored(),
    relayAnswers: {
      startDiagnostic: { dir: "/home/me/Documents/Korvane/Diagnostics/2026-12-31" },
      diagnosticStatus: { running: true, elapsed: 0, seconds: 120, result: "", error: "" },
    },
    beforeLoad: (p) => p.clock.install(),
  });
  const { page } = shell;
  const panel = page.locator(".diagnostic");
  await panel.getByRole("button", { name: "Record 2 minutes" }).click();
  await eventually(
    () => panel.locator(".row .small").textContent(),
    (t) => t === "/home/me/Documents/Korvane/Diagnostics/2026-12-31",
  );
  assert.deepEqual(await shell.relayCalls("startDiagnostic"), [
    { method: "startDiagnostic", params: { seconds: 120 } },
  ]);
  const fill = () => panel.locator(".meter i").evaluate((e) => e.style.width);
  for (const elapsed of [0, 30, 60, 120]) {
    await shell.setRelayAnswer("diagnosticStatus", {
      running: true,
      elapsed,
      seconds: 120,
      result: "",
      error: "",
    });
    await page.clock.runFor(1000);
    await eventually(fill, (w) => w === (elapsed / 120) * 100 + "%");
  }
  assert.equal(await panel.getByRole("button", { name: "Recording…" }).isDisabled(), true);
  await shell.setRelayAnswer("diagnosticStatus", {
    running: false,
    elapsed: 120,
    seconds: 120,
    result: "/home/me/Documents/Korvane/Diagnostics/2026-12-31",
    error: "",
  });
  await page.clock.runFor(1000);
  await eventually(
    () => panel.locator(".ok.small").count(),
    (n) => n === 1,
  );
  assert.equal(
    await panel.locator(".ok.small").textContent(),
    "Saved to /home/me/Documents/Korvane/Diagnostics/2026-12-31",
  );
  const polls = (await shell.relayCalls("diagnosticStatus")).length;
  await page.clock.runFor(5000);
  assert.equal((await shell.relayCalls("diagnosticStatus")).length, polls, "the poll stopped");

  await shell.setRelayAnswer("startDiagnostic", {
    reject: "a diagnostic recording is already running",
  });
  await panel.getByRole("button", { name: "Record 2 minutes" }).click();
  await eventually(
    () => page.locator(".help > .error").textContent(),
    (t) => t === "a diagnostic recording is already running",
  );
  await shell.screenshot("help");
  await context.close();
});

test("guides: the topics, Streaming's two guides with Prev/Next ends, and Open this screen", async () => {
  const context = await newContext();
  const { page } = await openPage(context, { status: statuses.running(), storage: stored() });
  const panel = page.locator(".help > .panel").first();
  await eventually(
    () => panel.locator(".video-card").count(),
    (n) => n === 9,
  );
  assert.deepEqual(await panel.locator(".seg button").allTextContents(), [
    "All",
    "Getting started",
    "Tuning",
    "Setup",
    "Streaming",
    "Troubleshooting",
  ]);
  const first = panel.locator(".video-card").first();
  assert.equal(await first.locator(".dur").textContent(), "4 steps");
  assert.equal(
    await first.locator(".small").textContent(),
    "Getting started · guide · video coming soon",
  );
  assert.match(
    await first.locator(".thumb").evaluate((e) => getComputedStyle(e).backgroundImage),
    /help\/img\/setup-1280\.jpg/,
  );
  await panel.locator(".seg").getByRole("button", { name: "Streaming" }).click();
  assert.deepEqual(await panel.locator(".video-card b").allTextContents(), [
    "RazoveRez for OBS",
    "Show your tune on stream",
  ]);
  await panel.locator(".video-card").first().focus();
  await page.keyboard.press("Enter");
  const guide = page.locator(".guide");
  assert.equal(await guide.locator("h2").textContent(), "RazoveRez for OBS");
  assert.equal(
    await guide.locator("h2 + .small").textContent(),
    "Streaming · 4 steps · about 3 min",
  );
  assert.equal(await guide.getByRole("button", { name: "‹ Previous" }).isDisabled(), true);
  assert.equal(
    await guide.locator(".badge.soon").textContent(),
    "Video coming soon · follow the steps",
  );
  const shot = guide.locator("img.guide-shot");
  await eventually(
    () => shot.evaluate((e) => [e.naturalWidth, e.naturalHeight]),
    (s) => s[0] === 1280 && s[1] === 800,
  );
  assert.equal(await shot.getAttribute("alt"), "RazoveRez for OBS");
  assert.deepEqual(await guide.locator(".guide-steps .num").allTextContents(), [
    "1",
    "2",
    "3",
    "4",
  ]);
  await guide.getByRole("button", { name: "Next ›" }).click();
  assert.equal(await guide.locator("h2").textContent(), "Show your tune on stream");
  assert.equal(await guide.getByRole("button", { name: "Next ›" }).isDisabled(), true);
  await guide.getByRole("button", { name: "‹ All guides" }).click();
  assert.deepEqual(await panel.locator(".seg button.on").allTextContents(), ["Streaming"]);
  await panel.locator(".video-card").nth(1).click();
  await page.getByRole("button", { name: "Open this screen ›" }).click();
  assert.deepEqual(await page.locator(".tabs button.on").allTextContents(), ["Settings"]);
  await page.locator(".settings").waitFor();
  await context.close();
});

test("guides: a guide's open view for the screenshot, and a guides file that is missing", async () => {
  const context = await newContext();
  const shell = await openPage(context, { status: statuses.running(), storage: stored() });
  await shell.page.locator(".video-card").first().click();
  await shell.page
    .locator("img.guide-shot")
    .evaluate((e) => (e.complete ? null : new Promise((r) => (e.onload = r))));
  await shell.screenshot("guide");
  await context.close();

  const bare = await newContext();
  const { page } = await openPage(bare, {
    status: statuses.running(),
    storage: stored(),
    beforeLoad: (p) => p.route("**/help/videos.json", (r) => r.fulfill({ status: 404, body: "" })),
  });
  await eventually(
    () => page.locator(".guides .seg button").allTextContents(),
    (t) => t.length === 1 && t[0] === "All",
  );
  assert.equal(await page.locator(".video-card").count(), 0);
  assert.equal(await page.locator(".guides").getByText("Loading…").count(), 0);
  await bare.close();
});
