// The browser tests' one harness: the built page served on loopback, Debian's chromium, the fake
// shell of fake_shell.ts in each page, and the screenshot folder. Test files (*.browser.mjs in
// this folder) take what they need from here; run.mjs runs them all in one browser.
import { createServer } from "node:http";
import { mkdirSync, readFileSync, existsSync } from "node:fs";
import path from "node:path";
import { fileURLToPath } from "node:url";
import { build } from "vite";
import { chromium } from "playwright-core";

const appDir = path.resolve(path.dirname(fileURLToPath(import.meta.url)), "..");
const distDir = path.join(appDir, "dist");
const executablePath = process.env.CHROMIUM ?? "/usr/bin/chromium";

export const mainViewport = { width: 1280, height: 820 };
export const cardViewport = { width: 380, height: 540 };

const contentTypes = {
  ".html": "text/html; charset=utf-8",
  ".js": "text/javascript; charset=utf-8",
  ".css": "text/css; charset=utf-8",
  ".svg": "image/svg+xml",
  ".json": "application/json; charset=utf-8",
  ".png": "image/png",
  ".jpg": "image/jpeg",
};

/** Serves the built page folder on 127.0.0.1 at a free port; "/" is the page document. */
function serveDist() {
  const server = createServer((req, res) => {
    const url = new URL(req.url ?? "/", "http://127.0.0.1");
    const rel = url.pathname === "/" ? "index.html" : decodeURIComponent(url.pathname).slice(1);
    const file = path.resolve(distDir, rel);
    if (!file.startsWith(distDir + path.sep) || !existsSync(file)) {
      res.writeHead(404).end("not found");
      return;
    }
    res.writeHead(200, {
      "Content-Type": contentTypes[path.extname(file)] ?? "application/octet-stream",
      "Cache-Control": "no-store",
    });
    res.end(readFileSync(file));
  });
  return new Promise((resolve) => server.listen(0, "127.0.0.1", () => resolve(server)));
}

/** fake_shell.ts as one script for the browser. */
async function fakeShellScript() {
  const out = await build({
    root: appDir,
    configFile: false,
    logLevel: "warn",
    build: {
      write: false,
      minify: false,
      lib: {
        entry: path.join(appDir, "browser/fake_shell.ts"),
        formats: ["iife"],
        name: "korvaneFakeShell",
      },
    },
  });
  const bundle = Array.isArray(out) ? out[0] : out;
  return bundle.output[0].code;
}

let shared = null;

/** Starts the server and the browser once for the whole run. */
export async function setUp(screenshotDir) {
  if (shared) return shared;
  if (!existsSync(path.join(distDir, "index.html"))) {
    throw new Error(`no built page in ${distDir}: run "npm run build" in app/ first`);
  }
  const [server, script, browser] = await Promise.all([
    serveDist(),
    fakeShellScript(),
    chromium.launch({
      executablePath,
      headless: true,
      args: [
        "--disable-gpu",
        "--no-first-run",
        "--disable-background-networking",
        "--disable-sync",
      ],
    }),
  ]);
  mkdirSync(screenshotDir, { recursive: true });
  const base = `http://127.0.0.1:${server.address().port}`;
  shared = { server, script, browser, base, screenshotDir };
  return shared;
}

export async function tearDown() {
  if (!shared) return;
  await shared.browser.close();
  await new Promise((resolve) => shared.server.close(resolve));
  shared = null;
}

function current() {
  if (!shared) throw new Error("the browser harness is not set up (run the tests through run.mjs)");
  return shared;
}

/** A new browser context (its pages share local storage), at the main window's size by default. */
export function newContext(viewport = mainViewport) {
  return current().browser.newContext({ viewport, locale: "en-US" });
}

/**
 * Opens the page in a new tab of `context` with the fake shell set up by `options` (see
 * FakeShellOptions in fake_shell.ts: label, status, storage, random). `query` is added to the
 * address ("?view=card"); `beforeLoad(page)` runs before the page loads (routes, the page clock).
 */
export async function openPage(context, { query = "", beforeLoad, ...options } = {}) {
  const { script, base } = current();
  const page = await context.newPage();
  const settings = { label: "main", ...options };
  await page.addInitScript({
    content: `window.__korvaneTestOptions = ${JSON.stringify(settings)};\n${script}`,
  });
  if (beforeLoad) await beforeLoad(page);
  await page.goto(base + "/" + query);
  return new ShellPage(page);
}

/** A page with the fake shell, and what the tests ask of it. */
export class ShellPage {
  constructor(page) {
    this.page = page;
  }
  /** The relay's next `status` answers. */
  setStatus(status) {
    return this.page.evaluate((s) => window.__korvaneTest.setStatus(s), status);
  }
  /** Relay starts and status polls fail with this text; null ends that. */
  setOffline(text) {
    return this.page.evaluate((t) => window.__korvaneTest.setOffline(t), text);
  }
  /** The answer of a relay method ({reject: text} rejects). */
  setRelayAnswer(method, value) {
    return this.page.evaluate(
      ([m, v]) => (window.__korvaneTest.relayAnswers[m] = v),
      [method, value],
    );
  }
  /** The answer of a backend command ({reject: text} rejects). */
  setCommandAnswer(command, value) {
    return this.page.evaluate(
      ([c, v]) => (window.__korvaneTest.commandAnswers[c] = v),
      [command, value],
    );
  }
  /** The arguments of every call of a backend command so far, in order. */
  callsOf(command) {
    return this.page.evaluate((c) => window.__korvaneTest.fake.callsOf(c), command);
  }
  /** The relay methods called so far with their params, in order (all, or of one method). */
  relayCalls(method) {
    return this.page.evaluate((m) => window.__korvaneTest.fake.relayCalls(m), method);
  }
  /** The window operations called so far. */
  windowCalls() {
    return this.page.evaluate(() => [...window.__korvaneTest.fake.windowCalls]);
  }
  /** Raises the window's resized event with the window now maximised or not. */
  resize(maximized) {
    return this.page.evaluate((m) => window.__korvaneTest.fake.resize(m), maximized);
  }
  /** Forgets the calls recorded so far. */
  clearCalls() {
    return this.page.evaluate(() => window.__korvaneTest.fake.clear());
  }
  /** The page's stored state ("korvane-state"), parsed. */
  storedState() {
    return this.page.evaluate(
      () => JSON.parse(localStorage.getItem("korvane-state") ?? "null")?.state,
    );
  }
  /** Saves a screenshot NAME.png into the run's screenshot folder and answers its path. */
  async screenshot(name) {
    const file = path.join(current().screenshotDir, name + ".png");
    await this.page.screenshot({ path: file });
    return file;
  }
}

/** Waits until `probe()` answers a value that `accept` takes; fails with the last answer after `ms`. */
export async function eventually(probe, accept, ms = 10000) {
  const end = Date.now() + ms;
  let last;
  for (;;) {
    last = await probe();
    if (accept(last)) return last;
    if (Date.now() > end) throw new Error("still " + JSON.stringify(last));
    await new Promise((r) => setTimeout(r, 50));
  }
}

/** Statuses of the relay as tests script them. */
export const statuses = {
  running(stats = {}, extra = {}) {
    return {
      state: "running",
      message: "",
      active: true,
      safe: false,
      eqBands: 0,
      config: {
        capture: "",
        loopback: "",
        output: "",
        hrir: "",
        shared: true,
        block: 32,
        targetMs: 2.5,
      },
      live: { gainDb: 0, boostDb: 0, balanceDb: 0, bypass: false, mute: false },
      meters: { outPeakLDb: -18, outPeakRDb: -24 },
      stats: {
        source: "Game Output",
        receiving: true,
        seconds: 42,
        latencyMs: 12.34,
        inputChannels: 8,
        sampleRate: 48000,
        exclusive: false,
        underruns: 0,
        ...stats,
      },
      ...extra,
    };
  },
  waiting(message = "no active output device") {
    return {
      ...statuses.running(),
      state: "waiting",
      message,
      stats: {},
      meters: { outPeakLDb: -180, outPeakRDb: -180 },
    };
  },
  error(message) {
    return {
      ...statuses.running(),
      state: "error",
      message,
      stats: {},
      meters: { outPeakLDb: -180, outPeakRDb: -180 },
    };
  },
};
