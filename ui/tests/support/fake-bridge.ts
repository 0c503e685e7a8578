import type { KilnBridge } from "@/lib/native-bridge";

type Handler = (args: Record<string, unknown>) => unknown;

export interface BridgeCall {
  cmd: string;
  args: Record<string, unknown>;
}

/** A stand-in for the desktop shell's window.__KILN__. */
export class FakeBridge implements KilnBridge {
  calls: BridgeCall[] = [];
  private handlers = new Map<string, Handler>();
  private callbacks = new Map<number, (payload: unknown) => void>();
  private listeners = new Map<number, { event: string; handler: number }>();
  private nextId = 1;

  constructor() {
    this.handle("plugin:event|listen", (args) => {
      const eventId = this.nextId++;
      this.listeners.set(eventId, { event: String(args.event), handler: Number(args.handler) });
      return eventId;
    });
    this.handle("plugin:event|unlisten", (args) => {
      this.listeners.delete(Number(args.eventId));
      return null;
    });
    this.handle("log_msg", () => null);
  }

  /** Answers a command; a thrown error or rejected promise becomes the error answer. */
  handle(cmd: string, handler: Handler): this {
    this.handlers.set(cmd, handler);
    return this;
  }

  answer(cmd: string, value: unknown): this {
    return this.handle(cmd, () => value);
  }

  fail(cmd: string, error: string): this {
    return this.handle(cmd, () => {
      throw error;
    });
  }

  async invoke(cmd: string, args: Record<string, unknown> = {}): Promise<unknown> {
    this.calls.push({ cmd, args: JSON.parse(JSON.stringify(args)) });
    const handler = this.handlers.get(cmd);
    if (!handler) throw `Command ${cmd} not found`;
    return await handler(args);
  }

  transformCallback(fn: (payload: unknown) => void): number {
    const id = this.nextId++;
    this.callbacks.set(id, fn);
    return id;
  }

  unregisterCallback(id: number): void {
    this.callbacks.delete(id);
  }

  /** Delivers an event to every page subscription, as the native side does. */
  emit(event: string, payload: unknown = null): void {
    for (const [id, listener] of this.listeners) {
      if (listener.event === event) this.callbacks.get(listener.handler)?.({ event, id, payload });
    }
  }

  /** Sends a message on a channel passed as "__CHANNEL__:<id>". */
  sendOnChannel(channel: unknown, message: unknown): void {
    const id = Number(String(channel).replace("__CHANNEL__:", ""));
    this.callbacks.get(id)?.(message);
  }

  listenerCount(event: string): number {
    return [...this.listeners.values()].filter((l) => l.event === event).length;
  }

  commands(name: string): BridgeCall[] {
    return this.calls.filter((c) => c.cmd === name);
  }

  commandNames(): string[] {
    return this.calls.map((c) => c.cmd);
  }
}

export function installBridge(): FakeBridge {
  const bridge = new FakeBridge();
  window.__KILN__ = bridge;
  return bridge;
}
