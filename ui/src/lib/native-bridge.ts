// The only module that knows how the desktop shell's page bridge works
// (window.__KILN__). Everything else calls these functions.

export interface KilnBridge {
  invoke(cmd: string, args?: Record<string, unknown>): Promise<unknown>;
  transformCallback(fn: (payload: unknown) => void, once?: boolean): number;
  unregisterCallback?(id: number): void;
  windowLabel?: string;
}

declare global {
  interface Window {
    __KILN__?: KilnBridge;
  }
}

/** True when the page runs inside the desktop shell. */
export function hasNativeBridge(): boolean {
  try {
    return typeof window !== "undefined" && window.__KILN__ !== undefined && window.__KILN__ !== null;
  } catch {
    return false;
  }
}

function bridge(): KilnBridge {
  const found = typeof window !== "undefined" ? window.__KILN__ : undefined;
  if (!found) throw new Error("Not running inside the desktop shell");
  return found;
}

/** A stream of messages from a native command, passed as a command argument. */
export class Channel<T = unknown> {
  readonly id: number;
  onmessage: (message: T) => void = () => {};

  constructor() {
    this.id = bridge().transformCallback((message) => this.onmessage(message as T));
  }

  toJSON(): string {
    return `__CHANNEL__:${this.id}`;
  }
}

function encodeArgs(args: Record<string, unknown>): Record<string, unknown> {
  const out: Record<string, unknown> = {};
  for (const [key, value] of Object.entries(args)) {
    out[key] = value instanceof Channel ? value.toJSON() : value;
  }
  return out;
}

/** Calls a command of the program or a plugin; rejects with the error text. */
export async function invoke<T = unknown>(cmd: string, args: Record<string, unknown> = {}): Promise<T> {
  const target = bridge();
  return (await target.invoke(cmd, encodeArgs(args))) as T;
}

export interface BridgeEvent<T> {
  event: string;
  id: number;
  payload: T;
}

export type UnlistenFn = () => void;

/** Subscribes to an application-wide event; resolves with its unlisten function. */
export async function listen<T>(event: string, handler: (event: BridgeEvent<T>) => void): Promise<UnlistenFn> {
  const target = bridge();
  const handlerId = target.transformCallback((message) => handler(message as BridgeEvent<T>));
  const eventId = await target.invoke("plugin:event|listen", {
    event,
    target: { kind: "Any" },
    handler: handlerId,
  });
  return () => {
    target.unregisterCallback?.(handlerId);
    target.invoke("plugin:event|unlisten", { event, eventId }).catch(() => {});
  };
}

/**
 * Subscribes from an effect: returns a cleanup that also works when the
 * component unmounts before the subscription was answered.
 */
export function listenWhileMounted<T>(
  event: string,
  handler: (payload: T) => void,
  onError: (error: unknown) => void = () => {},
): () => void {
  let unlisten: UnlistenFn | undefined;
  let active = true;
  listen<T>(event, (e) => {
    if (active) handler(e.payload);
  })
    .then((fn) => {
      if (active) unlisten = fn;
      else fn();
    })
    .catch(onError);
  return () => {
    active = false;
    unlisten?.();
  };
}

// Plugin helpers.

export function getAppVersion(): Promise<string> {
  return invoke<string>("plugin:app|version");
}

export interface AskOptions {
  title: string;
  kind: "info" | "warning" | "error";
  yesButtonLabel: string;
  noButtonLabel: string;
}

export async function askDialog(message: string, options: AskOptions): Promise<boolean> {
  return (await invoke<boolean>("plugin:dialog|ask", { message, ...options })) === true;
}

export function messageDialog(message: string): Promise<unknown> {
  return invoke("plugin:dialog|message", { message });
}

export interface UpdateInfo {
  rid: number;
  version: string;
  body?: string | null;
  [field: string]: unknown;
}

export async function checkForUpdate(): Promise<UpdateInfo | null> {
  const answer = await invoke<UpdateInfo | null>("plugin:updater|check", {});
  return answer ?? null;
}

export type DownloadEvent =
  | { event: "Started"; data: { contentLength?: number | null } }
  | { event: "Progress"; data: { chunkLength: number } }
  | { event: "Finished"; data?: unknown };

export async function downloadAndInstall(rid: number, onEvent: (event: DownloadEvent) => void): Promise<void> {
  const channel = new Channel<DownloadEvent>();
  channel.onmessage = onEvent;
  await invoke("plugin:updater|download_and_install", { onEvent: channel, rid });
}

export function exitProcess(code: number): Promise<unknown> {
  return invoke("plugin:process|exit", { code });
}
