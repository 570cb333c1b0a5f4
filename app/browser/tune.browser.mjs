// The Tune page with the fake shell: what its controls send to the relay (through the engine
// loop, on the page clock), No EQ, the graph's legend and plot, presets with share codes, and My
// Headphones in its three views.
import { test } from "node:test";
import assert from "node:assert/strict";
import { eventually, mainViewport, newContext, openPage, statuses } from "./harness.mjs";

const workedExample =
  "Preamp: -2.7 dB\n" +
  "Filter 1: ON PK Fc 2200 Hz Gain 3.0 dB Q 1.00\n" +
  "Filter 2: ON PK Fc 4200 Hz Gain 2.0 dB Q 1.40\n" +
  "Filter 3: ON LSC Fc 120 Hz Gain -3.0 dB Q 0.70\n" +
  "Filter 4: ON LSC Fc 90 Hz Gain -2.0 dB Q 0.70\n" +
  "Filter 5: ON PK Fc 6500 Hz Gain 1.5 dB Q 1.20\n" +
  "Filter 6: ON PK Fc 1400 Hz Gain -3.6 dB Q 0.60\n" +
  "Filter 7: ON HP Fc 92 Hz Q 0.71\n";

const stored = (state) => ({ "korvane-state": JSON.stringify({ state, version: 2 }) });
const cs2Steps = { style: "steps", selfGun: 60, bassCut: 45, hrir: "kemar", version: "v2" };
const headphones = [
  {
    id: "Sony WH-1000XM4|Rtings",
    name: "Sony WH-1000XM4",
    source: "Rtings",
    path: "Rtings/over-ear/Sony%20WH-1000XM4",
    eqText: "Preamp: -6.0 dB\nFilter 1: ON LSC Fc 105 Hz Gain 4.5 dB Q 0.70\n",
    kind: "over-ear",
  },
  {
    id: "Moondrop Blessing 2|crinacle",
    name: "Moondrop Blessing 2",
    source: "crinacle",
    eqText: "Preamp: -3.0 dB\nFilter 1: ON PK Fc 3000 Hz Gain -2.0 dB Q 1.40\n",
    kind: "in-ear",
  },
  { id: "Old|", name: "Old", source: "", eqText: "", kind: "desk" },
];

const legend = (page, within = "main") =>
  page.locator(`${within} .graph + .row .muted`).allTextContents();
const texts = (locator) => locator.allTextContents();

test("Tune page: a seeded game tune, one debounced setEq, head models and up-mix", async () => {
  const context = await newContext(mainViewport);
  const shell = await openPage(context, {
    status: statuses.running(),
    storage: stored({ game: "cs2", eqMode: "target", tunes: { cs2: cs2Steps } }),
    beforeLoad: (p) => p.clock.install(),
  });
  const { page } = shell;
  const eq = await eventually(
    () => shell.relayCalls("setEq"),
    (c) => c.length > 0,
  );
  assert.deepEqual(eq.at(-1).params, { text: workedExample });
  assert.deepEqual(await texts(page.locator(".game.on .gname")), ["Counter-Strike 2"]);
  assert.deepEqual(await texts(page.locator(".style.on")), ["Footstep Focus"]);
  assert.deepEqual(await texts(page.locator(".steps button.on")), ["Medium"]);
  assert.equal(
    await page.locator(".game-panel .style-row + .small").textContent(),
    "Lifts 1.5–5 kHz where steps and reloads sit · V2: Tighter lows and a little more top for long-range steps",
  );
  await shell.screenshot("tune-page");

  // Two quick clicks: one setEq, 60 ms after the last (the page clock stands still between).
  await page.clock.pauseAt((await page.evaluate(() => Date.now())) + 1000);
  await shell.clearCalls();
  await page.locator(".steps button", { hasText: "Medium" }).click();
  await page.locator(".three .seg button", { hasText: /^Off$/ }).click();
  await page.clock.runFor(59);
  assert.deepEqual(await shell.relayCalls("setEq"), []);
  await page.clock.runFor(1);
  const sent = await shell.relayCalls("setEq");
  assert.equal(sent.length, 1);
  assert.match(sent[0].params.text, /ON PK Fc 1400 Hz Gain -3\.0 dB Q 0\.60/);
  assert.doesNotMatch(sent[0].params.text, / HP /);
  assert.deepEqual((await shell.storedState()).tunes.cs2, { ...cs2Steps, selfGun: 50, bassCut: 0 });

  // Bass cut On turns 0 into 50.
  await page.locator(".three .seg button", { hasText: /^On$/ }).click();
  assert.equal((await shell.storedState()).tunes.cs2.bassCut, 50);

  // Custom without a folder: the error line, no setConfig of a head model, bypass off.
  await shell.clearCalls();
  await page.getByRole("button", { name: "Custom", exact: true }).click();
  await page.clock.runFor(100);
  assert.equal(
    await page.locator(".three .error").textContent(),
    "Pick a custom HRIR folder in Settings first.",
  );
  assert.deepEqual(
    (await shell.relayCalls("setConfig")).filter((c) => "hrir" in c.params),
    [],
  );
  assert.equal((await shell.relayCalls("setLive")).at(-1).params.bypass, false);

  await page.getByRole("button", { name: "Off (stereo)" }).click();
  await page.clock.runFor(100);
  assert.equal((await shell.relayCalls("setLive")).at(-1).params.bypass, true);
  assert.match(await page.locator(".game-panel > .row .small.muted").textContent(), /stereo$/);
  await page.getByRole("button", { name: "Human" }).click();
  assert.equal(
    await page.locator(".three .small.muted", { hasText: "Measured head" }).textContent(),
    "Measured head (human listener) from the SADIE II database, University of York.",
  );

  // Universal Stereo: the switch sends nothing; an up-mix style sends setLive.
  await shell.clearCalls();
  await page.getByRole("button", { name: "Universal Stereo" }).click();
  await page.clock.runFor(100);
  assert.deepEqual(
    (await shell.relayCalls()).filter((c) => c.method !== "status"),
    [],
  );
  await page.locator(".up-row .style", { hasText: "Competitive" }).click();
  await page.clock.runFor(100);
  assert.equal((await shell.relayCalls("setLive")).at(-1).params.upmix, "competitive");
  await page.getByRole("button", { name: "Game Tunes" }).click();
  assert.equal(
    await page.locator(".game-panel .small.muted", { hasText: "Dodova+" }).textContent(),
    "Dodova+ Competitive",
  );

  // The advice of a 7.1 game.
  await page.locator(".game", { hasText: "Apex Legends" }).click();
  await page.locator("button.outline-red").click();
  assert.equal(
    await page.locator("button.outline-red").textContent(),
    "Apex Legends · in-game audio settings ▴",
  );
  assert.equal(await page.locator(".advice .fmt").textContent(), "7.1 source");
  assert.equal(await page.locator(".advice li").count(), 4);
  await context.close();
});

test("Tune page: No EQ, the graph's legend and a plot kept on data-only changes", async () => {
  const context = await newContext(mainViewport);
  const shell = await openPage(context, {
    status: statuses.running(),
    storage: stored({
      game: "cs2",
      eqMode: "eq",
      tunes: { cs2: cs2Steps },
      headphones,
      activeHeadphone: headphones[0].id,
    }),
  });
  const { page } = shell;
  await page.locator(".graph .uplot").waitFor();
  assert.deepEqual(await legend(page), ["Headphone EQ", "Game tune", "Total (with preamp)"]);
  const box = await page.locator(".graph").boundingBox();
  const plot = await page.locator(".graph .uplot").boundingBox();
  assert.equal(Math.round(plot.width), Math.round(box.width), "the plot takes the box's width");
  assert.equal(box.height, 200);

  // A change of data only: the same plot element takes the new curves.
  await page.locator(".graph .uplot").evaluate((el) => (el.dataset.mark = "first"));
  await page.locator(".steps button", { hasText: "Light" }).click();
  await eventually(
    () => shell.storedState().then((s) => s.tunes.cs2.selfGun),
    (v) => v === 25,
  );
  assert.equal(await page.locator(".graph .uplot").getAttribute("data-mark"), "first");

  // Hovering a preset adds its line, which means a new plot; leaving removes it.
  await page.locator(".preset", { hasText: "Ranked Night" }).hover();
  await eventually(
    () => legend(page),
    (l) => l.at(-1) === "Preview: Ranked Night",
  );
  assert.equal(await page.locator(".graph .uplot").getAttribute("data-mark"), null);
  await page.locator(".game-panel h2").first().hover();
  await eventually(
    () => legend(page),
    (l) => l.length === 3,
  );

  // No EQ: the notices, the "(off)" lines, a flat total; the button turns EQ back on.
  await shell.clearCalls();
  await page.getByRole("button", { name: "No EQ (Flat)" }).click();
  assert.deepEqual(await legend(page), [
    "Headphone EQ (off)",
    "Game tune (off)",
    "Total: flat (No EQ)",
  ]);
  assert.equal(await page.locator(".notice").count(), 2);
  assert.equal(await page.locator(".game-panel .flat-off").count(), 3);
  assert.equal(await page.locator("main .chip-sm").textContent(), "No EQ (flat)");
  await eventually(
    () => shell.relayCalls("setEq"),
    (c) => c.length === 1 && c[0].params.flat === true,
  );
  await page.locator(".preset", { hasText: "Story Mode" }).hover();
  await eventually(
    () => legend(page),
    (l) => l.at(-1) === "Preview: Story Mode",
  );
  await shell.screenshot("tune-no-eq");
  await page.locator(".notice button").first().click();
  assert.equal((await shell.storedState()).eqMode, "eq");
  assert.equal(await page.locator(".notice").count(), 0);

  // FR hides the graph panel.
  await page.getByRole("button", { name: "FR", exact: true }).click();
  assert.equal(await page.locator(".graph").count(), 0);
  await context.close();
});

test("presets: saved, applied, shared, pasted back and deleted", async () => {
  const context = await newContext(mainViewport);
  await context.grantPermissions(["clipboard-read", "clipboard-write"]);
  const shell = await openPage(context, {
    status: statuses.running(),
    storage: stored({ game: "valorant", boostDb: 0 }),
  });
  const { page } = shell;
  const panel = page.locator("section.panel", { hasText: "Presets" }).last();
  const message = panel.locator(".row.between > .row > .small.muted");
  assert.equal(await panel.locator("h2").textContent(), "Presets (4)");

  // Saved filter with no saved preset.
  await panel.getByRole("button", { name: "Saved", exact: true }).click();
  assert.equal(await panel.locator("h2").textContent(), "Presets (0)");
  assert.equal(
    await panel.locator(".empty").textContent(),
    "No saved presets yet. Press + Save to keep the current tune.",
  );
  await panel.getByRole("button", { name: "All", exact: true }).click();

  // Save the current tune: Active at once.
  await panel.getByRole("button", { name: "+ Save" }).click();
  const name = panel.getByPlaceholder("Name for the current tune");
  assert.equal(await name.evaluate((el) => el === document.activeElement), true);
  assert.equal(await panel.getByRole("button", { name: "Save", exact: true }).isDisabled(), true);
  await name.fill("  Ünï 🎧 night  ");
  await name.press("Enter");
  assert.equal(await message.textContent(), "Saved.");
  const saved = panel.locator(".preset", { hasText: "Ünï 🎧 night" });
  assert.equal(await saved.getAttribute("class"), "preset on");
  assert.equal(await saved.getAttribute("aria-pressed"), "true");
  assert.equal(await saved.locator(".badge-active").textContent(), "Active");
  const state = await shell.storedState();
  assert.equal(state.presets.length, 1);
  assert.match(state.presets[0].id, /^u-\d+$/);
  assert.deepEqual(
    { ...state.presets[0], id: undefined },
    {
      id: undefined,
      name: "Ünï 🎧 night",
      curated: false,
      tune: { style: "natural", selfGun: 0, bassCut: 0, hrir: "kemar" },
      gainDb: 0,
      boostDb: 0,
    },
  );

  // Apply a curated preset: its tune merged, levels and lastPresetId set, a setEq follows.
  await shell.clearCalls();
  const ranked = panel.locator(".preset", { hasText: "Ranked Night" });
  await ranked.click();
  assert.equal(await ranked.getAttribute("class"), "preset on");
  assert.equal(await saved.getAttribute("class"), "preset");
  let s = await shell.storedState();
  assert.deepEqual(s.tunes.valorant, { style: "comp", selfGun: 40, bassCut: 30, hrir: "kemar" });
  assert.equal(s.boostDb, 4);
  assert.equal(s.lastPresetId, "c-ranked");
  await eventually(
    () => shell.relayCalls("setEq"),
    (c) => c.length > 0 && /Fc 180 Hz Gain -5\.0 dB/.test(c.at(-1).params.text),
  );
  // A later change makes it Modified.
  await page.locator(".steps button", { hasText: "Max" }).click();
  assert.equal(await ranked.getAttribute("class"), "preset mod");
  assert.equal(await ranked.locator(".badge-mod").textContent(), "Modified");

  // Share: the code reaches the clipboard; pasted back it makes a new saved preset.
  await saved.locator("button[title='Copy share code']").click();
  await eventually(
    () => message.textContent(),
    (t) => t === 'Share code for "Ünï 🎧 night" copied. Paste it into Import on another PC.',
  );
  const code = await page.evaluate(() => navigator.clipboard.readText());
  assert.match(code, /^KORVANE-PRESET:[A-Za-z0-9+/]+=*$/);
  assert.equal(await ranked.getAttribute("class"), "preset mod", "copy loads nothing");

  await panel.getByRole("button", { name: "Import", exact: true }).click();
  const field = panel.getByPlaceholder("Paste a preset code (KORVANE-PRESET:…)");
  await field.fill("not a code");
  await field.press("Enter");
  assert.equal(await message.textContent(), "That is not a Korvane preset code.");
  assert.equal(await field.inputValue(), "not a code");
  await field.fill(code.slice(0, 15) + "\n" + code.slice(15).replace(/=+$/, ""));
  await panel.locator(".row button.primary", { hasText: "Import" }).click();
  assert.equal(await message.textContent(), 'Imported "Ünï 🎧 night".');
  assert.equal(await panel.getByPlaceholder(/Paste a preset code/).count(), 0);
  s = await shell.storedState();
  assert.equal(s.presets.length, 2);
  assert.notEqual(s.presets[0].id, s.presets[1].id);
  assert.deepEqual({ ...s.presets[1], id: undefined }, { ...s.presets[0], id: undefined });
  assert.equal(await panel.locator("h2").textContent(), "Presets (6)");
  assert.deepEqual(await texts(panel.locator(".preset .small.muted").nth(1)), [
    "Bass cut on · KEMAR head · Boost +4",
  ]);
  await shell.screenshot("tune-presets");

  // Delete the first saved one; the loaded-last curated one keeps its badge.
  await saved.first().locator("button[title='Delete']").click();
  s = await shell.storedState();
  assert.equal(s.presets.length, 1);
  assert.equal(s.lastPresetId, "c-ranked");
  assert.equal(await panel.locator(".preset.mod").count(), 1);
  await context.close();
});

test("presets: a clipboard that refuses shows the code in the import field", async () => {
  const context = await newContext(mainViewport);
  const { page } = await openPage(context, {
    beforeLoad: (p) =>
      p.addInitScript(() => {
        Object.defineProperty(navigator, "clipboard", {
          value: { writeText: () => Promise.reject(new Error("not allowed")) },
        });
      }),
  });
  const panel = page.locator("section.panel", { hasText: "Presets" }).last();
  await panel.getByRole("button", { name: "+ Save" }).click();
  await panel.locator(".preset", { hasText: "Story Mode" }).locator("button.icon").click();
  assert.equal(
    await panel.locator(".row.between > .row > .small.muted").textContent(),
    "Copy the code below.",
  );
  const field = panel.getByPlaceholder(/Paste a preset code/);
  assert.match(await field.inputValue(), /^KORVANE-PRESET:/);
  assert.equal(await panel.getByPlaceholder("Name for the current tune").count(), 1);
  await context.close();
});

test("My Headphones: picking, modes, removing, and the three views", async () => {
  const context = await newContext(mainViewport);
  const shell = await openPage(context, {
    status: statuses.running(),
    storage: stored({ headphones, activeHeadphone: null, eqMode: "eq", game: "general" }),
  });
  const { page } = shell;
  const panel = page.locator("section.panel").first();
  const chip = panel.locator(".chip-sm");
  assert.equal(await panel.locator("h2").textContent(), "My Headphones (3)");
  assert.equal(await chip.textContent(), "No headphone picked");
  assert.equal(await panel.locator(".small.muted").first().textContent(), "tune follows General");
  assert.deepEqual(await texts(panel.locator(".hp-card .ico")), ["🎧", "◖◗", "◖◗", "＋"]);
  assert.deepEqual(await texts(panel.locator(".hp-card .txt .small")), [
    "Headphone · Rtings",
    "IEM · crinacle",
    "desk · custom",
    "Search AutoEQ",
  ]);

  await shell.clearCalls();
  await panel.locator(".hp-card", { hasText: "Moondrop" }).click();
  assert.equal(await chip.textContent(), "EQ on · Moondrop Blessing 2");
  assert.equal(await chip.getAttribute("class"), "chip-sm ok");
  await eventually(
    () => shell.relayCalls("setEq"),
    (c) => c.length > 0 && /Fc 3000 Hz Gain -2\.0 dB Q 1\.40/.test(c.at(-1).params.text),
  );

  // Target Only and No EQ switch to and from eq; the active card stays marked.
  const targetOnly = panel.getByRole("button", { name: "Target Only" });
  await targetOnly.click();
  assert.equal(await chip.textContent(), "Target only");
  assert.equal(await panel.locator(".hp-card.on .name").textContent(), "Moondrop Blessing 2");
  await panel.getByRole("button", { name: "No EQ (Flat)" }).click();
  assert.equal((await shell.storedState()).eqMode, "none");
  await targetOnly.click();
  assert.equal((await shell.storedState()).eqMode, "target");
  await targetOnly.click();
  assert.equal((await shell.storedState()).eqMode, "eq");
  await panel.locator(".hp-card.on").click();

  // Removing a card that is not active changes nothing else.
  await panel.locator(".hp-card", { hasText: "Old" }).locator(".x").click();
  assert.equal(await chip.textContent(), "EQ on · Moondrop Blessing 2");

  for (const view of ["cards", "grid", "list"]) {
    await panel.getByRole("button", { name: view[0].toUpperCase() + view.slice(1) }).click();
    assert.equal(await panel.locator(".hp-row").getAttribute("class"), "hp-row " + view);
    await shell.screenshot("tune-headphones-" + view);
  }

  // Removing the active card: no headphone, the EQ loses its correction, the card click not fired.
  await shell.clearCalls();
  await panel.locator(".hp-card.on .x").click();
  assert.equal(await chip.textContent(), "No headphone picked");
  const s = await shell.storedState();
  assert.equal(s.activeHeadphone, null);
  assert.deepEqual(
    s.headphones.map((h) => h.name),
    ["Sony WH-1000XM4"],
  );
  await eventually(
    () => shell.relayCalls("setEq"),
    (c) => c.length > 0 && c.at(-1).params.flat === true,
  );

  await panel.locator(".hp-card.add").click();
  assert.equal((await shell.storedState()).tab, "autoeq");
  await context.close();
});

test("Tune page: a head set that is not installed says so; preset lines and the message keep their places", async () => {
  const context = await newContext({ width: 1100, height: 820 });
  const shell = await openPage(context, {
    status: statuses.running(),
    storage: stored({ settings: { output: "Headphones", shared: true, block: 32, targetMs: 2.5 } }),
  });
  const { page } = shell;
  const human = page.locator(".seg.full button", { hasText: "Human" });
  await human.waitFor();
  // Only the KEMAR set is installed with this build (content/hrir).
  assert.equal(await human.getAttribute("title"), "Not installed · uses Synthetic");
  await human.click();
  assert.equal(
    await page.locator("main .small.warnc", { hasText: "Not installed" }).textContent(),
    "Not installed: Korvane plays the synthetic head instead until this set is installed.",
  );
  assert.match(await page.locator(".statusbar .summary").textContent(), /Binaural \(synthetic\)$/);
  await page.locator(".seg.full button", { hasText: "KEMAR" }).click();
  assert.match(await page.locator(".statusbar .summary").textContent(), /· Binaural$/);

  // A card's sound line wraps between its parts, never inside "Boost +4".
  const parts = await page
    .locator(".preset .small.muted span.nowrap")
    .evaluateAll((spans) => spans.map((s) => [s.textContent, s.getClientRects().length]));
  assert.ok(
    parts.some(([t]) => t === "Boost +4"),
    JSON.stringify(parts),
  );
  assert.ok(
    parts.every(([, lines]) => lines === 1),
    JSON.stringify(parts),
  );

  // The Presets message stands beside the buttons without pushing them down.
  const buttonsTop = () =>
    page
      .locator(".panel .row.between > .row:last-child button", { hasText: "+ Save" })
      .evaluate(
        (b) => b.getBoundingClientRect().top - b.closest(".panel").getBoundingClientRect().top,
      );
  const before = await buttonsTop();
  await page.locator(".preset .pname").first().hover();
  await page.locator(".preset button[title^='Copy']").first().click({ force: true });
  await page.locator(".panel .row.wrap > .small.muted").first().waitFor();
  assert.equal(await buttonsTop(), before);
  await shell.screenshot("tune-presets-message");
  await context.close();
});
