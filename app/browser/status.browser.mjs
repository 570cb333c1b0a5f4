// The status bar and the engine banner against scripted relay statuses, and the frame's
// screenshots in three engine states.
import { test } from "node:test";
import assert from "node:assert/strict";
import { eventually, newContext, openPage, statuses } from "./harness.mjs";

const stored = (fields) => ({
  "korvane-state": JSON.stringify({ state: fields, version: 2 }),
});
const headphone = {
  id: "Sennheiser HD 600|oratory1990",
  name: "Sennheiser HD 600",
  source: "oratory1990",
  eqText: "Preamp: -6.2 dB\nFilter 1: ON PK Fc 100 Hz Gain 3.0 dB Q 0.7",
  kind: "over-ear",
};
const applied = {
  game: "cs2",
  eqMode: "eq",
  headphones: [headphone],
  activeHeadphone: headphone.id,
  tunes: { cs2: { style: "steps", selfGun: 60, bassCut: 45, hrir: "kemar", version: "v2" } },
  settings: { output: "Headphones", shared: true, block: 32, targetMs: 2.5 },
};

/** The status bar's items as text, in order. */
const barTexts = (page) =>
  page.locator(".statusbar > *").evaluateAll((els) => els.map((e) => e.textContent));
const banner = (page) => page.locator(".engine-banner");

test("status bar: applied tune, figures and meters of a running relay", async () => {
  const context = await newContext();
  const running = statuses.running(
    { sampleRate: 44100, latencyMs: 12.34, underruns: 3, exclusive: true },
    { meters: { outPeakLDb: -30, outPeakRDb: -180 } },
  );
  const shell = await openPage(context, { status: running, storage: stored(applied) });
  const { page } = shell;
  await eventually(
    () => barTexts(page),
    (t) => t[0] === "Loaded",
  );
  assert.deepEqual(await barTexts(page), [
    "Loaded",
    "Counter-Strike 2 V2",
    "Sennheiser HD 600 · Footstep Focus · Gun Medium · Binaural · Bass cut on",
    "",
    "L ",
    "R ",
    "12.3 ms",
    "8 ch · 44.1 kHz · Exclusive",
    "3 dropouts",
  ]);
  assert.equal(await page.locator(".statusbar .badge").getAttribute("class"), "badge ok");
  assert.deepEqual(
    await page.locator(".statusbar .summary b").evaluateAll((bs) => bs.map((b) => b.className)),
    ["c1", "c2", "c3", "c4", "c5"],
  );
  assert.equal(
    await page.locator(".statusbar .warnc").getAttribute("title"),
    "Audio dropouts since start",
  );
  assert.equal(
    await page.locator(".statusbar span", { hasText: "12.3 ms" }).getAttribute("title"),
    "Engine latency (Bluetooth adds its own delay on top)",
  );
  const widths = () =>
    page
      .locator(".statusbar .meter i")
      .evaluateAll((is) => is.map((i) => [i.style.width, i.getBoundingClientRect().width]));
  assert.deepEqual(await widths(), [
    ["50%", 35],
    ["0%", 0],
  ]);
  await shell.setStatus({ ...running, meters: { outPeakLDb: 3, outPeakRDb: -60 } });
  await eventually(widths, (w) => w[0][0] === "100%");
  assert.deepEqual(await widths(), [
    ["100%", 70],
    ["0%", 0],
  ]);

  // No EQ turns the tune off in the summary; Stereo Bypass names the head model.
  await page.evaluate(() => {
    const s = JSON.parse(localStorage.getItem("korvane-state"));
    s.state.eqMode = "none";
    s.state.stereoBypass = true;
    localStorage.setItem("korvane-state", JSON.stringify(s));
  });
  await page.reload();
  await eventually(
    () => page.locator(".statusbar .summary").textContent(),
    (t) => t.startsWith("No EQ"),
  );
  assert.equal(
    await page.locator(".statusbar .summary").textContent(),
    "No EQ · tune off · Stereo bypass",
  );
  assert.equal(
    await page.locator(".statusbar .summary .muted").getAttribute("title"),
    "No EQ (Flat): the game tune is off",
  );
  await context.close();
});

test("banner: No sound in from 8 s of silence, and Open Setup", async () => {
  const context = await newContext();
  const silent = (seconds) =>
    statuses.running({ receiving: false, seconds, source: "Game Output (Virtual)" });
  const shell = await openPage(context, { status: silent(7), storage: stored(applied) });
  const { page } = shell;
  await eventually(
    () => page.locator(".pills .pill").first().textContent(),
    (t) => t.startsWith("Engine · idle"),
  );
  assert.equal(await banner(page).count(), 0, "7 s of silence shows no banner");
  await shell.setStatus(silent(8));
  await banner(page).waitFor();
  assert.equal(await banner(page).locator(".badge").textContent(), "No sound in");
  assert.equal(await banner(page).locator(".badge").getAttribute("class"), "badge warn");
  assert.equal(
    await banner(page).locator(".grow").textContent(),
    "Korvane is listening to Game Output (Virtual), but nothing is playing there. Play your game or video on that device, or pick the device your apps play to as the source in Setup.",
  );
  await shell.screenshot("frame-no-sound");
  await banner(page).getByRole("button", { name: "Open Setup" }).click();
  assert.deepEqual(await page.locator(".tabs button.on").allTextContents(), ["Setup"]);

  // Sound arriving takes it away at the next poll; so does switching audio off.
  await shell.setStatus(statuses.running({ seconds: 9 }));
  await eventually(
    () => banner(page).count(),
    (n) => n === 0,
  );
  await shell.setStatus(silent(30));
  await banner(page).waitFor();
  await page.locator(".dock .toggle").click();
  await eventually(
    () => banner(page).count(),
    (n) => n === 0,
  );
  await context.close();
});

test("banner: Audio stopped names the device; Self-check opens Help", async () => {
  const context = await newContext();
  const message = 'output "Headphones" is the loopback source; that would feed back';
  const shell = await openPage(context, {
    status: statuses.error(message),
    storage: stored({ settings: { output: "Headphones", shared: true, block: 32, targetMs: 2.5 } }),
  });
  const { page } = shell;
  await banner(page).waitFor();
  assert.equal(await banner(page).locator(".badge.bad").textContent(), "Audio stopped");
  assert.equal(
    await banner(page).locator(".grow b").textContent(),
    "Your game sound source and your headphones are the same device (Headphones).",
  );
  assert.match(
    await banner(page).locator(".grow").textContent(),
    /\. Korvane would hear its own sound and echo, so it stops\./,
  );
  assert.deepEqual(await banner(page).locator("button").allTextContents(), [
    "Open Setup",
    "Self-check",
  ]);
  await shell.screenshot("frame-audio-stopped");
  await banner(page).getByRole("button", { name: "Self-check" }).click();
  assert.deepEqual(await page.locator(".tabs button.on").allTextContents(), ["Help"]);
  await banner(page).getByRole("button", { name: "Open Setup" }).click();
  assert.deepEqual(await page.locator(".tabs button.on").allTextContents(), ["Setup"]);
  await context.close();
});

test("frame in three engine states: running, waiting and offline", async () => {
  const context = await newContext();
  const shell = await openPage(context, {
    status: statuses.running(),
    storage: stored(applied),
    random: [0.3],
  });
  const { page } = shell;
  await eventually(
    () => barTexts(page),
    (t) => t[0] === "Loaded",
  );
  await page.locator(".tips").waitFor();
  await shell.screenshot("frame-running");

  await shell.setStatus(statuses.waiting());
  await eventually(
    () => barTexts(page),
    (t) => t[0] === "Ready",
  );
  assert.deepEqual((await barTexts(page)).slice(-3), ["– ms", "–", "no active output device"]);
  assert.equal(
    await banner(page).locator(".grow b").textContent(),
    "A device Korvane uses is not connected.",
  );
  await shell.screenshot("frame-waiting");

  const error = "relay not running (Connection refused)";
  await shell.setOffline(error);
  await eventually(
    () => barTexts(page),
    (t) => t.at(-1) === error,
  );
  assert.deepEqual((await barTexts(page)).slice(-3), ["– ms", "–", error]);
  assert.equal(await page.locator(".statusbar .badge").textContent(), "Ready");
  assert.deepEqual(
    await page.locator(".statusbar .meter i").evaluateAll((is) => is.map((i) => i.style.width)),
    ["0%", "0%"],
  );
  assert.equal(await page.locator(".statusbar .error").textContent(), error);
  assert.equal(await banner(page).count(), 0);
  await shell.screenshot("frame-offline");

  // The next successful poll takes the error away (the relay's own reason shows again).
  await shell.setOffline(null);
  await eventually(
    () => page.locator(".statusbar .error").textContent(),
    (t) => t === "no active output device",
  );
  await shell.setStatus(statuses.running());
  await eventually(
    () => page.locator(".statusbar .error").count(),
    (n) => n === 0,
  );
  await context.close();
});

test("banner and status bar: the relay's reasons, the missing cable and the first start", async () => {
  const context = await newContext();
  const noServer = "cannot connect to the sound server: Connection refused";
  const shell = await openPage(context, {
    status: { ...statuses.waiting(noServer), stats: {} },
    storage: stored({}),
  });
  const { page } = shell;
  const say = () => banner(page).locator(".grow").textContent();

  // No sound server, at the first start: the relay's own reason, and how to mend it.
  await banner(page).waitFor();
  assert.equal(await banner(page).locator(".badge.bad").textContent(), "Audio stopped");
  assert.equal(
    await say(),
    "No sound server answers. Start PulseAudio or PipeWire's pulse server (most desktops start one when you log in); Korvane starts the sound by itself as soon as it answers.",
  );
  assert.equal(await page.locator(".statusbar .error").textContent(), noServer);
  assert.match(await page.locator(".pills .pill").first().textContent(), /^Engine · waiting/);
  await shell.screenshot("state-no-sound-server");

  // The server answers and the relay idles: the first start asks for the headphones.
  await shell.setStatus({ ...statuses.running(), state: "off", active: true, stats: {} });
  await eventually(say, (t) => t.startsWith("Choose your headphones"));
  assert.equal(
    await say(),
    "Choose your headphones in the Output list below (or in Setup) to start the sound.",
  );
  assert.equal(await banner(page).locator(".badge").textContent(), "Setup");
  assert.equal(await page.locator(".statusbar .error").count(), 0);
  await shell.screenshot("state-first-start");

  // Headphones chosen; the relay found no virtual cable and listens to the default output.
  await page.evaluate(() => {
    const s = JSON.parse(localStorage.getItem("korvane-state"));
    s.state.settings = { ...s.state.settings, output: "Headphones" };
    localStorage.setItem("korvane-state", JSON.stringify(s));
  });
  await page.reload();
  await shell.setStatus(statuses.running({ source: "Speakers", loopback: true }));
  await eventually(say, (t) => t.startsWith("The virtual cable"));
  assert.equal(
    await say(),
    'The virtual cable is missing, so Korvane listens to Speakers, the default output. Create the cable with the two pactl commands in the README ("The virtual cable"), then play your game into "CABLE Input": Korvane switches to it by itself.',
  );
  await shell.screenshot("state-cable-missing");
  await shell.setStatus(statuses.running({ source: "CABLE Output", loopback: false }));
  await eventually(
    () => banner(page).count(),
    (n) => n === 0,
  );

  // Unplugged headphones: the relay waits and says for which device.
  const unplugged = 'no active render device matches "Headphones"';
  await shell.setStatus(statuses.waiting(unplugged));
  await eventually(say, (t) => t.startsWith("A device"));
  assert.equal(
    await say(),
    "A device Korvane uses is not connected. Connect it (Bluetooth earbuds: turn them on and pair) or pick another device in Setup.",
  );
  assert.equal(await page.locator(".statusbar .error").getAttribute("title"), unplugged);
  await shell.screenshot("state-unplugged");
  await context.close();
});

test("status bar: a long engine error is cut with an ellipsis and keeps the summary", async () => {
  const context = await newContext({ width: 1100, height: 700 });
  const long =
    "relay exited at startup (exit code: 1) after it could not open the device you chose; " +
    "the sound server said that the device is busy or has been removed in the meantime";
  const shell = await openPage(context, { offline: long, storage: stored(applied) });
  const { page } = shell;
  const error = page.locator(".statusbar .error");
  await error.waitFor();
  assert.equal(await error.getAttribute("title"), long);
  const look = await page.evaluate(() => {
    const box = (sel) => document.querySelector(sel).getBoundingClientRect();
    const e = document.querySelector(".statusbar .error");
    return {
      cut: e.scrollWidth > e.clientWidth,
      ellipsis: getComputedStyle(e).textOverflow,
      summary: box(".statusbar .summary").width,
      errorRight: box(".statusbar .error").right,
      barRight: box(".statusbar").right,
    };
  });
  assert.ok(look.cut, "the long text is cut");
  assert.equal(look.ellipsis, "ellipsis");
  assert.ok(look.summary > 200, `the summary keeps its room (${look.summary} px)`);
  assert.ok(look.errorRight <= look.barRight, "the error ends inside the bar");
  await shell.screenshot("statusbar-long-error");
  await context.close();
});
