// Runs every browser test of the page (*.browser.mjs in this folder) in one headless chromium
// against the built page (app/dist). Usage: node browser/run.mjs [SCREENSHOT_DIR]
import { after, before } from "node:test";
import { readdirSync } from "node:fs";
import path from "node:path";
import { fileURLToPath, pathToFileURL } from "node:url";
import { setUp, tearDown } from "./harness.mjs";

const here = path.dirname(fileURLToPath(import.meta.url));
const screenshotDir = path.resolve(
  process.argv[2] ?? path.join(here, "..", "..", "build", "ui-screens"),
);

before(() => setUp(screenshotDir));
after(() => tearDown());

const only = process.env.KORVANE_BROWSER_TESTS; // a word of the test files to run, for development
for (const name of readdirSync(here).sort()) {
  if (!name.endsWith(".browser.mjs") || (only && !name.includes(only))) continue;
  await import(pathToFileURL(path.join(here, name)).href);
}
