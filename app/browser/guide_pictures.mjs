// Makes the six guide pictures (public/help/img/*.jpg, 1280 x 800) from the built page in
// chromium, with the fake shell and fixed states, so the pictures show the app as it is.
// Usage, in app/: npm run build && node browser/guide_pictures.mjs && npm run build
import { readFileSync } from "node:fs";
import path from "node:path";
import { fileURLToPath } from "node:url";
import { devices, runningTap, tapSettings } from "./fixtures.mjs";
import { newContext, openPage, setUp, statuses, tearDown } from "./harness.mjs";

const appDir = path.resolve(path.dirname(fileURLToPath(import.meta.url)), "..");
const imgDir = path.join(appDir, "public/help/img");
const profiles = path.join(appDir, "autoeq/fixtures");
const viewport = { width: 1280, height: 800 };

const headphone = {
  id: "Sony WH-1000XM4|Rtings",
  name: "Sony WH-1000XM4",
  source: "Rtings",
  kind: "over-ear",
  eqText: readFileSync(
    path.join(profiles, "Rtings/over-ear/Sony WH-1000XM4/Sony WH-1000XM4 ParametricEQ.txt"),
    "utf8",
  ),
};
const tuned = {
  game: "cs2",
  headphones: [headphone],
  activeHeadphone: headphone.id,
  eqMode: "eq",
  tunes: { cs2: { style: "steps", selfGun: 40, bassCut: 30, hrir: "kemar" } },
  settings: {
    loopback: "Digital Output (USB Audio)",
    output: "Headphones (USB Audio)",
    capture: "",
    shared: true,
    raw: false,
    block: 32,
    targetMs: 2.5,
    hrirDir: "",
    startWithWindows: false,
  },
};
const state = (fields) => JSON.stringify({ state: { ...tuned, ...fields }, version: 2 });

/** Serves AutoEq profile downloads from the fixtures; nothing leaves the machine. */
async function routeProfiles(page) {
  await page.route(
    (url) => url.hostname !== "127.0.0.1",
    (route) => {
      const url = route.request().url();
      const at = url.indexOf("/results/");
      const rel = at < 0 ? "" : decodeURIComponent(url.slice(at + "/results/".length));
      const file = path.resolve(profiles, rel);
      try {
        if (!file.startsWith(profiles + path.sep)) throw new Error("outside");
        return route.fulfill({ status: 200, body: readFileSync(file, "utf8") });
      } catch {
        return route.fulfill({ status: 404, body: "404: Not Found" });
      }
    },
  );
}

const pictures = [
  {
    file: "setup-1280.jpg",
    storage: { "korvane-state": state({ tab: "setup" }) },
    ready: (page) =>
      page
        .locator(".setup select option", { hasText: "(default)" })
        .first()
        .waitFor({ state: "attached" }),
  },
  {
    file: "autoeq-1280.jpg",
    storage: { "korvane-state": state({ tab: "autoeq" }) },
    beforeLoad: routeProfiles,
    ready: async (page) => {
      await page.locator(".search").fill("wh-1000xm4 sony");
      await page.getByRole("button", { name: "Smart Pick" }).click();
      await page.locator(".result", { hasText: "Rtings" }).first().click();
      await page.locator("main .graph + .row .muted", { hasText: "With EQ" }).waitFor();
      await page.waitForTimeout(400);
    },
  },
  {
    file: "tune-1280.jpg",
    storage: { "korvane-state": state({ tab: "tune" }) },
    ready: (page) => page.locator(".graph").first().waitFor(),
  },
  {
    file: "tune-presets-1280.jpg",
    storage: {
      "korvane-state": state({
        tab: "tune",
        presets: [
          {
            id: "u-1",
            name: "Ranked Night",
            curated: false,
            tune: { style: "steps", selfGun: 60, bassCut: 45, hrir: "kemar" },
            gainDb: -4,
            boostDb: 4,
          },
        ],
        lastPresetId: "u-1",
      }),
    },
    ready: async (page) => {
      const panel = page.locator("section.panel", { hasText: "Presets" }).last();
      await panel.scrollIntoViewIfNeeded();
      await page.evaluate(() => {
        const main = document.querySelector(".app > main");
        if (main) main.scrollTop = main.scrollHeight;
      });
    },
  },
  {
    file: "razoverez-menu-version-1280.jpg",
    storage: {
      "korvane-state": state({ tab: "stream" }),
      "korvane-razoverez": JSON.stringify(tapSettings),
    },
    commandAnswers: { razoverez_status: runningTap },
    ready: async (page) => {
      await page.getByRole("button", { name: "Stop RazoveRez" }).waitFor();
      await page.locator(".dock .tapmenu > button").click();
      await page.locator(".popover").waitFor();
    },
  },
  {
    file: "settings-overlay-1280.jpg",
    storage: { "korvane-state": state({ tab: "settings", hudLayout: "bar", hudOpacity: 75 }) },
    ready: async (page) => {
      await page.locator(".panel", { hasText: "Live Tune overlay" }).scrollIntoViewIfNeeded();
    },
  },
];

// A PNG twin of each picture goes to the screenshot folder, for looking at them.
const reviewDir = path.join(appDir, "..", "build", "ui-screens");
await setUp(reviewDir);
try {
  for (const p of pictures) {
    const context = await newContext(viewport);
    const { page } = await openPage(context, {
      status: statuses.running(),
      storage: { "korvane-tips-hidden": "1", ...p.storage },
      random: [0.1],
      relayAnswers: { listDevices: devices },
      commandAnswers: {
        razoverez_apps: [
          { pid: 4120, exe: "cs2.exe", state: "playing" },
          { pid: 5230, exe: "Discord.exe", state: "playing" },
        ],
        ...p.commandAnswers,
      },
      beforeLoad: p.beforeLoad,
    });
    await p.ready(page);
    await page.waitForTimeout(300);
    await page.screenshot({ path: path.join(imgDir, p.file), type: "jpeg", quality: 82 });
    await page.screenshot({
      path: path.join(reviewDir, "guide-" + p.file.replace(".jpg", ".png")),
    });
    console.log("wrote", p.file);
    await context.close();
  }
} finally {
  await tearDown();
}
