// The dock: audio switch, output select, volume and mute (button and key M), Boost, tools, UI Lock.
import { test } from "node:test";
import assert from "node:assert/strict";
import { eventually, newContext, openPage, statuses } from "./harness.mjs";

const stored = (fields) => ({
  "korvane-state": JSON.stringify({ state: fields, version: 2 }),
});
const devices = {
  render: [
    { name: "Headphones (USB Audio)", default: false },
    { name: "Speakers (HD Audio)", default: true },
  ],
  capture: [],
};
const lastLive = async (shell) => (await shell.relayCalls("setLive")).at(-1)?.params;

test("volume slider, percent, tooltip and double-click", async () => {
  const context = await newContext();
  const shell = await openPage(context, { status: statuses.running() });
  const { page } = shell;
  const slider = page.getByRole("slider", { name: "Korvane volume" });
  const group = page.locator(".dock .group", { has: slider });
  const percent = group.locator(".small");
  assert.deepEqual(await slider.evaluate((e) => [e.min, e.max, e.step, e.value]), [
    "-40",
    "6",
    "0.5",
    "0",
  ]);
  for (const [value, shown, title] of [
    ["-40", "1%", "-40.0 dB · double-click for 100%"],
    ["-6", "50%", "-6.0 dB · double-click for 100%"],
    ["6", "200%", "+6.0 dB · double-click for 100%"],
    ["0", "100%", "0.0 dB · double-click for 100%"],
    ["-3.5", "67%", "-3.5 dB · double-click for 100%"],
  ]) {
    await slider.fill(value);
    assert.equal(await percent.textContent(), shown);
    assert.equal(await group.getAttribute("title"), title);
  }
  await eventually(
    () => lastLive(shell),
    (l) => l?.gainDb === -3.5,
  );
  await slider.dblclick();
  assert.equal(await percent.textContent(), "100%");
  assert.equal((await shell.storedState()).gainDb, 0);
  await context.close();
});

test("mute button and the key M; UI Lock blocks the controls but not the key", async () => {
  const context = await newContext();
  const shell = await openPage(context, { status: statuses.running() });
  const { page } = shell;
  const mute = page.locator(".dock .mute-btn");
  const state = async () => [
    await mute.textContent(),
    await mute.getAttribute("class"),
    await mute.getAttribute("aria-label"),
    await mute.getAttribute("aria-pressed"),
  ];
  const unmuted = ["🔊 Mute", "mute-btn", "Mute Korvane", "false"];
  const muted = ["🔇 Muted", "mute-btn on", "Unmute Korvane", "true"];
  assert.deepEqual(await state(), unmuted);
  assert.equal(
    await mute.getAttribute("title"),
    "Silence Korvane's sound (press M). System volume is not changed.",
  );
  await mute.click();
  assert.deepEqual(await state(), muted);
  assert.equal(
    await mute.getAttribute("title"),
    "Korvane is muted. Click (or press M) to hear it again.",
  );
  assert.equal(await page.locator(".dock .vol").getAttribute("class"), "vol dim");
  await eventually(
    () => lastLive(shell),
    (l) => l?.mute === true,
  );

  // A focused button does not block the key; a focused slider, select or Shift does.
  await page.keyboard.press("m");
  assert.deepEqual(await state(), unmuted);
  await page.keyboard.press("Shift+M");
  await page.keyboard.press("Alt+m");
  assert.deepEqual(await state(), unmuted);
  await page.keyboard.press("Control+m");
  assert.deepEqual(await state(), muted);
  await page.locator(".dock .vol").focus();
  await page.keyboard.press("m");
  await page.locator(".dock select.out").focus();
  await page.keyboard.press("m");
  assert.deepEqual(await state(), muted);
  await page.locator(".dock .toggle").focus();
  await page.keyboard.press("m");
  assert.deepEqual(await state(), unmuted);

  const lock = page.getByRole("button", { name: "🔓 UI Lock" });
  assert.equal(await lock.getAttribute("title"), "Lock the controls against accidental changes");
  await lock.click();
  assert.equal(await page.locator("#root > .app").getAttribute("class"), "app locked");
  const locked = page.getByRole("button", { name: "🔒 Locked" });
  assert.equal(await locked.getAttribute("class"), "sel");
  assert.equal(await locked.getAttribute("aria-pressed"), "true");
  const box = await mute.boundingBox();
  await page.mouse.click(box.x + box.width / 2, box.y + box.height / 2);
  assert.deepEqual(await state(), unmuted, "a click on the locked mute button does nothing");
  assert.equal(await mute.evaluate((e) => getComputedStyle(e.closest(".group")).opacity), "0.6");
  await page.locator("body").press("m");
  assert.deepEqual(await state(), muted, "the key M still toggles under the lock");
  await locked.click();
  assert.equal(await page.locator("#root > .app").getAttribute("class"), "app");
  await context.close();
});

test("output select: stored device kept, list loaded, a choice sends setConfig", async () => {
  const context = await newContext();
  const shell = await openPage(context, {
    offline: "relay not running (Connection refused)",
    storage: stored({ settings: { output: "USB DAC", shared: true, block: 32, targetMs: 2.5 } }),
  });
  const { page } = shell;
  const select = page.locator(".dock select.out");
  const options = () =>
    select.locator("option").evaluateAll((os) => os.map((o) => [o.value, o.textContent]));
  await page.locator(".statusbar .error").waitFor();
  assert.deepEqual(await options(), [
    ["", "Headphones…"],
    ["USB DAC", "USB DAC"],
  ]);
  assert.equal(await select.inputValue(), "USB DAC");
  assert.deepEqual(await shell.relayCalls("listDevices"), []);

  // The first status loads the list once; the stored device that the relay lacks stays last.
  await shell.setRelayAnswer("listDevices", devices);
  await shell.setOffline(null);
  await eventually(options, (o) => o.length === 4);
  assert.deepEqual(await options(), [
    ["", "Headphones…"],
    ["Headphones (USB Audio)", "Headphones (USB Audio)"],
    ["Speakers (HD Audio)", "Speakers (HD Audio)"],
    ["USB DAC", "USB DAC"],
  ]);
  assert.equal((await shell.relayCalls("listDevices")).length, 1);

  await shell.clearCalls();
  await select.focus();
  await eventually(
    () => shell.relayCalls("listDevices"),
    (c) => c.length === 1,
  );
  await select.selectOption("Speakers (HD Audio)");
  await eventually(
    () => shell.relayCalls("setConfig"),
    (c) => c.length === 1,
  );
  assert.deepEqual((await shell.relayCalls("setConfig"))[0].params, {
    output: "Speakers (HD Audio)",
    active: true,
  });
  assert.equal((await options()).length, 3, "the missing device's option goes");
  assert.equal((await shell.storedState()).settings.output, "Speakers (HD Audio)");

  // Audio off, then "Headphones…": the empty output with the current switch.
  await page.locator(".dock .toggle").click();
  assert.equal(await page.locator(".dock .group b").first().textContent(), "OFF");
  await eventually(
    () => shell.relayCalls("setConfig"),
    (c) => c.some((x) => x.params.active === false),
  );
  await select.selectOption("");
  await eventually(
    () => shell.relayCalls("setConfig"),
    (c) => c.some((x) => x.params.output === ""),
  );
  assert.deepEqual((await shell.relayCalls("setConfig")).at(-1).params, {
    output: "",
    active: false,
  });
  await context.close();
});

test("Boost, Stereo Bypass, Restart and Quick card", async () => {
  const context = await newContext();
  const shell = await openPage(context, { status: statuses.running() });
  const { page } = shell;
  const boost = page.locator(".dock .seg button");
  const marks = () => boost.evaluateAll((bs) => bs.map((b) => `${b.textContent}:${b.className}`));
  assert.deepEqual(await marks(), ["Off:on", "Lo:", "Med:", "Hi:"]);
  await boost.nth(2).click();
  assert.deepEqual(await marks(), ["Off:", "Lo:", "Med:on warnbg", "Hi:"]);
  await eventually(
    () => lastLive(shell),
    (l) => l?.boostDb === 8,
  );

  const bypass = page.getByRole("button", { name: "Stereo Bypass" });
  await bypass.click();
  assert.equal(await bypass.getAttribute("class"), "lockable sel");
  await eventually(
    () => lastLive(shell),
    (l) => l?.bypass === true && l?.upmix === "off",
  );

  await page.getByRole("button", { name: "⟳ Restart" }).click();
  await eventually(
    () => shell.relayCalls("restartAudio"),
    (c) => c.length === 1,
  );
  const card = page.getByRole("button", { name: "Quick card" });
  assert.equal(await card.isEnabled(), true);
  await card.click();
  await eventually(
    () => shell.callsOf("open_card"),
    (c) => c.length === 1,
  );
  await context.close();
});

test("outside the shell: Quick card disabled, the development devices listed", async () => {
  const context = await newContext();
  const { page } = await openPage(context, { label: null });
  const select = page.locator(".dock select.out");
  await eventually(
    () => select.locator("option").count(),
    (n) => n === 4,
  );
  assert.deepEqual(await select.locator("option").allTextContents(), [
    "Headphones…",
    "Headphones (USB Audio)",
    "Speakers (HD Audio)",
    "Digital Output (USB Audio)",
  ]);
  assert.equal(await page.getByRole("button", { name: "Quick card" }).isDisabled(), true);
  await context.close();
});
