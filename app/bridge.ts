// The one place where the page touches the desktop shell.
//
// The shell injects its bridge object as `window.__KORVANE_SHELL__` before the page's own
// scripts run, and only into the windows labelled "main" and "card" on the application's own
// origin. Everything else in the page goes through the functions below; tests install a fake
// bridge with `installBridge`.

/** Handler of an app event; receives the event's JSON payload. */
export type EventHandler = (payload: unknown) => void;
/** Stops a subscription; safe to call more than once. */
export type Unlisten = () => void;

/** The object that the shell injects. */
export interface ShellBridge {
  /** Label of the window that shows this page ("main", "card"). */
  readonly windowLabel: string;
  /** Runs a backend command; resolves with its JSON answer, rejects with its error text. */
  invoke(command: string, args: Record<string, unknown>): Promise<unknown>;
  /** Subscribes to an app event; the returned function (or the promise of one) unsubscribes. */
  listen(event: string, handler: EventHandler): Unlisten | Promise<Unlisten>;
  /** Operations on the page's own window. */
  readonly window: ShellWindow;
}

export interface ShellWindow {
  isMaximized(): Promise<boolean>;
  minimize(): Promise<void>;
  toggleMaximize(): Promise<void>;
  close(): Promise<void>;
  startDragging(): Promise<void>;
  /** Subscribes to the window's resized event. */
  onResized(handler: () => void): Unlisten | Promise<Unlisten>;
}

/** Global name under which the shell injects its bridge object. */
export const bridgeGlobalName = "__KORVANE_SHELL__";

/** Attribute that marks an element as a drag region of the window (the title bar). */
export const dragRegionAttribute = "data-korvane-drag-region";

function injectedBridge(): ShellBridge | null {
  if (typeof window === "undefined") return null;
  const candidate = (window as unknown as Record<string, unknown>)[bridgeGlobalName];
  if (candidate === null || typeof candidate !== "object") return null;
  const b = candidate as Partial<ShellBridge>;
  if (typeof b.invoke !== "function" || typeof b.listen !== "function") return null;
  return candidate as ShellBridge;
}

let bridge: ShellBridge | null = injectedBridge();

/** Replaces the bridge (tests); null behaves like a page outside the shell. */
export function installBridge(next: ShellBridge | null): void {
  bridge = next;
}

/** True when the page runs inside the desktop shell. */
export function inDesktopShell(): boolean {
  return bridge !== null;
}

/** The current window's label as the shell reports it; the empty text outside the shell. */
export function windowLabel(): string {
  if (!bridge) return "";
  const label = bridge.windowLabel;
  return typeof label === "string" ? label : "";
}

/** The plain text of a rejection, whatever form the shell gave it. */
export function errorText(reason: unknown): string {
  if (typeof reason === "string") return reason;
  if (reason instanceof Error) return reason.message;
  if (reason !== null && typeof reason === "object") {
    const message = (reason as { message?: unknown }).message;
    if (typeof message === "string") return message;
  }
  return String(reason);
}

/**
 * Runs a backend command with a JSON object of camel-case arguments. Rejects with the
 * backend's error text (a string); outside the shell it rejects with a fixed text.
 */
export async function invoke<T = unknown>(
  command: string,
  args: Record<string, unknown> = {},
): Promise<T> {
  if (!bridge) throw "not running inside the desktop application";
  try {
    return (await bridge.invoke(command, args)) as T;
  } catch (reason) {
    throw errorText(reason);
  }
}

async function settle(result: Unlisten | Promise<Unlisten>): Promise<Unlisten> {
  return await result;
}

/**
 * The unlisten of a subscription that settles later. `subscribe` starts it; the handler it installs
 * checks `active`, which turns false as soon as the unlisten is called, and a subscription that
 * settles after that is undone at once.
 */
function lateUnlisten(
  subscribe: (active: () => boolean) => Unlisten | Promise<Unlisten>,
): Unlisten {
  let stopped = false;
  let stop: Unlisten | null = null;
  settle(subscribe(() => !stopped))
    .then((fn) => {
      if (stopped) fn();
      else stop = fn;
    })
    .catch(() => {});
  return () => {
    if (stopped) return;
    stopped = true;
    if (stop) stop();
  };
}

/**
 * Subscribes to an app event. Returns the unlisten function at once; an unlisten that comes
 * before the shell finished subscribing still takes effect.
 */
export function listen(event: string, handler: EventHandler): Unlisten {
  if (!bridge) return () => {};
  const shell = bridge;
  return lateUnlisten((active) =>
    shell.listen(event, (payload) => {
      if (active()) handler(payload);
    }),
  );
}

/** Window operations of the title bar; each does nothing outside the shell. */
export const windowOps = {
  isMaximized(): Promise<boolean> {
    return bridge ? bridge.window.isMaximized() : Promise.resolve(false);
  },
  minimize(): Promise<void> {
    return bridge ? bridge.window.minimize() : Promise.resolve();
  },
  toggleMaximize(): Promise<void> {
    return bridge ? bridge.window.toggleMaximize() : Promise.resolve();
  },
  close(): Promise<void> {
    return bridge ? bridge.window.close() : Promise.resolve();
  },
  startDragging(): Promise<void> {
    return bridge ? bridge.window.startDragging() : Promise.resolve();
  },
  onResized(handler: () => void): Unlisten {
    if (!bridge) return () => {};
    const shell = bridge;
    return lateUnlisten((active) =>
      shell.window.onResized(() => {
        if (active()) handler();
      }),
    );
  },
};
