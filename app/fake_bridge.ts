// An in-memory stand-in for the desktop shell's bridge, for tests.
import { installBridge, type EventHandler, type ShellBridge, type Unlisten } from "./bridge";

export interface FakeCall {
  command: string;
  args: Record<string, unknown>;
}

/** Answers one command: return a value (or a promise) to resolve, throw to reject. */
export type FakeHandler = (args: Record<string, unknown>) => unknown;

export class FakeBridge implements ShellBridge {
  windowLabel: string;
  readonly calls: FakeCall[] = [];
  readonly windowCalls: string[] = [];
  maximized = false;
  private readonly handlers = new Map<string, FakeHandler>();
  private readonly listeners = new Map<string, Set<EventHandler>>();
  private readonly resizedHandlers = new Set<() => void>();

  constructor(windowLabel = "main") {
    this.windowLabel = windowLabel;
  }

  /** Sets the answer of a command; commands without one answer null. */
  on(command: string, handler: FakeHandler): this {
    this.handlers.set(command, handler);
    return this;
  }

  /** The calls of one command, in order. */
  callsOf(command: string): Record<string, unknown>[] {
    return this.calls.filter((c) => c.command === command).map((c) => c.args);
  }

  /** The relay methods sent through relay_call, in order, with their params. */
  relayCalls(method?: string): { method: string; params: unknown }[] {
    return this.callsOf("relay_call")
      .map((a) => ({ method: String(a.method), params: a.params }))
      .filter((c) => method === undefined || c.method === method);
  }

  clear(): void {
    this.calls.length = 0;
    this.windowCalls.length = 0;
  }

  invoke(command: string, args: Record<string, unknown>): Promise<unknown> {
    this.calls.push({ command, args: structuredClone(args) });
    const handler = this.handlers.get(command);
    if (!handler) return Promise.resolve(null);
    try {
      return Promise.resolve(handler(args));
    } catch (reason) {
      return Promise.reject(reason);
    }
  }

  listen(event: string, handler: EventHandler): Unlisten {
    let set = this.listeners.get(event);
    if (!set) this.listeners.set(event, (set = new Set()));
    set.add(handler);
    return () => {
      set.delete(handler);
    };
  }

  /** Sends an app event to every subscriber. */
  emit(event: string, payload: unknown): void {
    for (const h of [...(this.listeners.get(event) ?? [])]) h(payload);
  }

  listenerCount(event: string): number {
    return this.listeners.get(event)?.size ?? 0;
  }

  /** Raises the window's resized event. */
  resize(maximized: boolean): void {
    this.maximized = maximized;
    for (const h of [...this.resizedHandlers]) h();
  }

  readonly window = {
    isMaximized: (): Promise<boolean> => {
      this.windowCalls.push("isMaximized");
      return Promise.resolve(this.maximized);
    },
    minimize: (): Promise<void> => {
      this.windowCalls.push("minimize");
      return Promise.resolve();
    },
    toggleMaximize: (): Promise<void> => {
      this.windowCalls.push("toggleMaximize");
      return Promise.resolve();
    },
    close: (): Promise<void> => {
      this.windowCalls.push("close");
      return Promise.resolve();
    },
    startDragging: (): Promise<void> => {
      this.windowCalls.push("startDragging");
      return Promise.resolve();
    },
    onResized: (handler: () => void): Unlisten => {
      this.resizedHandlers.add(handler);
      return () => {
        this.resizedHandlers.delete(handler);
      };
    },
  };
}

/** Creates a fake bridge and makes the page use it. */
export function installFakeBridge(windowLabel = "main"): FakeBridge {
  const fake = new FakeBridge(windowLabel);
  installBridge(fake);
  return fake;
}
