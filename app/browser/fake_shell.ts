// Runs in the browser before the page's own scripts (an init script of the browser tests): a fake
// desktop shell with a relay whose answers the tests script, a seeded random and seeded storage.
import { bridgeGlobalName } from "../bridge";
import { FakeBridge } from "../fake_bridge";

export interface FakeShellOptions {
  /** Window label of the fake shell; null runs the page as in a plain browser (no bridge). */
  label: string | null;
  /** First answer of the relay method `status`. */
  status?: unknown;
  /** Local-storage entries written once per tab, before the page's first load. */
  storage?: Record<string, string>;
  /** Values that Math.random returns in turn (the last one repeats). */
  random?: number[];
  /** Relay starts and status polls fail with this text from the start. */
  offline?: string;
  /** Answers of relay methods and of backend commands from the first call on. */
  relayAnswers?: Record<string, unknown>;
  commandAnswers?: Record<string, unknown>;
}

/** What a test reaches as `window.__korvaneTest`. */
export interface FakeShell {
  fake: FakeBridge | null;
  /** Answers of relay methods other than `status`; a method without one answers true. */
  relayAnswers: Record<string, unknown>;
  /** Answers of backend commands other than the relay's; a command without one answers null. */
  commandAnswers: Record<string, unknown>;
  /** Makes the relay answer `status` with this from the next poll on. */
  setStatus(status: unknown): void;
  /** Makes every relay start and status poll fail with this text (null: answer again). */
  setOffline(text: string | null): void;
}

declare global {
  interface Window {
    __korvaneTestOptions?: FakeShellOptions;
    __korvaneTest?: FakeShell;
  }
}

/** An answer that makes the fake reject with this text. */
interface Rejection {
  reject: string;
}
function answer(value: unknown): unknown {
  if (
    value !== null &&
    typeof value === "object" &&
    typeof (value as Rejection).reject === "string"
  ) {
    throw (value as Rejection).reject;
  }
  return structuredClone(value);
}

function seededRandom(values: number[]): () => number {
  let next = 0;
  return () => {
    const v = values[Math.min(next, values.length - 1)] ?? 0;
    next++;
    return v;
  };
}

function seedStorage(entries: Record<string, string>): void {
  const mark = "korvane-test-seeded";
  if (sessionStorage.getItem(mark) !== null) return;
  for (const [key, value] of Object.entries(entries)) localStorage.setItem(key, value);
  sessionStorage.setItem(mark, "1");
}

function installFakeShell(options: FakeShellOptions): FakeShell {
  if (options.storage) seedStorage(options.storage);
  if (options.random && options.random.length > 0) Math.random = seededRandom(options.random);
  let status: unknown = options.status ?? { state: "off", stats: {}, meters: {} };
  let offline: string | null = options.offline ?? null;
  const shell: FakeShell = {
    fake: null,
    relayAnswers: { ...options.relayAnswers },
    commandAnswers: { ...options.commandAnswers },
    setStatus(next) {
      status = next;
    },
    setOffline(text) {
      offline = text;
    },
  };
  if (options.label === null) return shell;
  const fake = new FakeBridge(options.label);
  fake.on("relay_ensure", () => {
    if (offline !== null) throw offline;
    return "running";
  });
  fake.on("relay_call", (args) => {
    const method = String(args.method);
    if (offline !== null) throw offline;
    if (method === "status") return answer(status);
    return Object.prototype.hasOwnProperty.call(shell.relayAnswers, method)
      ? answer(shell.relayAnswers[method])
      : true;
  });
  // A command with a scripted answer answers it from the moment the test set it.
  const invoke = fake.invoke.bind(fake);
  fake.invoke = (command, args) => {
    if (Object.prototype.hasOwnProperty.call(shell.commandAnswers, command)) {
      fake.on(command, () => answer(shell.commandAnswers[command]));
    }
    return invoke(command, args);
  };
  shell.fake = fake;
  (window as unknown as Record<string, unknown>)[bridgeGlobalName] = fake;
  return shell;
}

window.__korvaneTest = installFakeShell(window.__korvaneTestOptions ?? { label: "main" });
