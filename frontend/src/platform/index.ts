// The page's only road to the core: `invoke` for commands, `listen` for events, and the framework
// calls (window, app, clipboard, dialog, opener, notification, process, image). The transport is
// chosen once, at first use: the real window's bridge when present, else the test host's HTTP bridge
// when the page URL carries a token, else none (every call rejects).
//
// Framework commands are named "<group>|<command>" and are checked against the calling window's
// permission set by the core; a refusal rejects the promise with the core's text.

import { BridgeError, EVENTS_LOST, noTransport, type EventSink, type EventsLost, type InvokeArgs, type Transport, type TransportFactory } from "./transport";
import { httpTransport, tokenFromLocation, windowFromLocation } from "./transport-http";

export { BridgeError, EVENTS_LOST } from "./transport";
export { base64ToBytes, bytesToBase64 } from "./base64";
export type { Transport, TransportFactory, EventSink, EventsLost, InvokeArgs } from "./transport";

// The window's transport lives in its own file; a build without it still works (HTTP or none).
const windowModules = import.meta.glob<{ windowTransport?: TransportFactory }>("./transport-window.ts", {
  eager: true,
});

let transport: Transport | null = null;

function selectTransport(): Transport {
  // The bridge belongs to the application's top frame alone; a framed copy of a page gets none.
  if (typeof window !== "undefined" && window.self !== window.top) return noTransport();
  for (const mod of Object.values(windowModules)) {
    if (mod.windowTransport?.available()) return mod.windowTransport.create();
  }
  const token = typeof window !== "undefined" ? tokenFromLocation(window.location) : null;
  if (token) return httpTransport(token, "", windowFromLocation(window.location));
  return noTransport();
}

function current(): Transport {
  transport ??= selectTransport();
  return transport;
}

/** Replaces the transport (unit tests, mock pages). Drops every event subscription. */
export function setTransport(next: Transport | null): void {
  transport = next;
  stopSubscription?.();
  stopSubscription = null;
  subscription = null;
  listeners.clear();
  anyListeners.clear();
}

export async function invoke<T = unknown>(cmd: string, args?: InvokeArgs): Promise<T> {
  try {
    return (await current().invoke(cmd, args ?? {})) as T;
  } catch (e) {
    throw e instanceof BridgeError ? e : new BridgeError(String(e));
  }
}

// A command whose owner has not landed it yet (or a host that leaves it out) fails with "not
// found"; callers for which the command is optional test for that and stay quiet.
export function isMissingCommand(error: unknown): boolean {
  const text = error instanceof Error ? error.message : String(error);
  return /^Command \S+ not found$/.test(text);
}

// One subscription to the transport serves every listener of the page.
const listeners = new Map<string, Set<(payload: unknown) => void>>();
const anyListeners = new Set<EventSink>();
let subscription: Promise<void> | null = null;
let stopSubscription: (() => void) | null = null;

function dispatch(event: string, payload: unknown): void {
  for (const cb of [...(listeners.get(event) ?? [])]) {
    try {
      cb(payload);
    } catch (e) {
      console.error(`listener of ${event} failed`, e);
    }
  }
  for (const cb of [...anyListeners]) cb(event, payload);
}

function ensureSubscription(): Promise<void> {
  if (!subscription) {
    const t = current();
    subscription = t.subscribe(dispatch).then(
      (stop) => {
        if (t === transport) stopSubscription = stop;
        else stop();
      },
      (e) => {
        subscription = null;
        throw e;
      },
    );
  }
  return subscription;
}

/**
 * Calls `cb` with the payload of every `event` from now on. Resolves once the listener is live; the
 * returned function removes it.
 */
export async function listen<T = unknown>(event: string, cb: (payload: T) => void): Promise<() => void> {
  await ensureSubscription();
  const id = await invoke<number>("event|listen", { event });
  const entry = cb as (payload: unknown) => void;
  let set = listeners.get(event);
  if (!set) listeners.set(event, (set = new Set()));
  set.add(entry);
  let active = true;
  return () => {
    if (!active) return;
    active = false;
    listeners.get(event)?.delete(entry);
    void invoke("event|unlisten", { event, id }).catch(() => undefined);
  };
}

/**
 * Calls `handler` each time events may have been lost on the way and any of `events` may be among
 * them: the window names what it dropped, the test host's reopened stream names nothing (so any
 * may be). A view that keeps what those events told it reads it from the core again.
 */
export function onEventsLost(events: readonly string[], handler: () => void): Promise<() => void> {
  return listen<EventsLost | null>(EVENTS_LOST, (lost) => {
    const named = lost?.events;
    if (!named || events.some((event) => event in named)) handler();
  });
}

/** Every event, whatever its name (diagnostic pages). */
export async function listenAny(cb: EventSink): Promise<() => void> {
  await ensureSubscription();
  anyListeners.add(cb);
  return () => anyListeners.delete(cb);
}

/** Emits an event to every page of the application. */
export function emit(event: string, payload?: unknown): Promise<void> {
  return invoke("event|emit", { event, payload: payload ?? null });
}

export type Theme = "light" | "dark";

export const app = {
  getName: () => invoke<string>("app|name"),
  getVersion: () => invoke<string>("app|version"),
  getIdentifier: () => invoke<string>("app|identifier"),
  /** null follows the system. */
  setTheme: (theme: Theme | null) => invoke<void>("app|set_app_theme", { theme }),
};

export const appWindow = {
  startDragging: () => invoke<void>("window|start_dragging"),
  close: () => invoke<void>("window|close"),
  /** Answers the window's "window://close-requested": the page's unsaved work may go, the close goes on. */
  leaveConfirmed: () => invoke<void>("window|leave_confirmed"),
  theme: () => invoke<Theme | null>("window|theme"),
  /** undefined or 0 removes the badge. */
  setBadgeCount: (count?: number) => invoke<void>("window|set_badge_count", { count: count ?? null }),
  /** `icon` is a resource id from `image.fromRgba`, or null to remove the overlay. */
  setOverlayIcon: (icon: number | null) => invoke<void>("window|set_overlay_icon", { icon }),
};

export const image = {
  /** An in-memory RGBA image; answers its resource id. Free it with `resources.close`. */
  fromRgba: (rgba: Uint8Array, width: number, height: number) =>
    invoke<number>("image|new", { rgba: Array.from(rgba), width, height }),
};

export const resources = {
  close: (rid: number) => invoke<void>("resources|close", { rid }),
};

export const clipboard = {
  /** null when the clipboard holds no text. */
  readText: () => invoke<string | null>("clipboard|read_text"),
  writeText: (text: string) => invoke<void>("clipboard|write_text", { text }),
};

export interface DialogFilter {
  name: string;
  extensions: string[];
}

export interface OpenDialogOptions {
  title?: string;
  defaultPath?: string;
  directory?: boolean;
  multiple?: boolean;
  filters?: DialogFilter[];
}

export interface SaveDialogOptions {
  title?: string;
  defaultPath?: string;
  filters?: DialogFilter[];
}

export interface MessageDialogOptions {
  title?: string;
  kind?: "info" | "warning" | "error";
  buttons?: "Ok" | "OkCancel" | "YesNo";
}

export type MessageDialogAnswer = "Ok" | "Cancel" | "Yes" | "No";

export const dialog = {
  /** null when cancelled; an array when `multiple`. */
  open: (options: OpenDialogOptions = {}) => invoke<string | string[] | null>("dialog|open", { options }),
  save: (options: SaveDialogOptions = {}) => invoke<string | null>("dialog|save", { options }),
  /** Answers the button the user chose. */
  message: (message: string, options: MessageDialogOptions = {}) =>
    invoke<MessageDialogAnswer>("dialog|message", {
      message,
      title: options.title ?? null,
      kind: options.kind ?? "info",
      buttons: options.buttons ?? "Ok",
    }),
};

export const opener = {
  /** Only mailto:, tel:, http:// and https:// addresses pass the core's check. */
  openUrl: (url: string) => invoke<void>("opener|open_url", { url }),
  /** `openWith` names a program to open it with instead of the default one. */
  openPath: (path: string, openWith?: string) =>
    invoke<void>("opener|open_path", openWith ? { path, with: openWith } : { path }),
  revealItemInDir: (path: string) => invoke<void>("opener|reveal_item_in_dir", { path }),
};

export type NotificationPermission = "granted" | "denied" | "default";

export const notification = {
  isPermissionGranted: () => invoke<boolean>("notification|is_permission_granted"),
  requestPermission: () => invoke<NotificationPermission>("notification|request_permission"),
};

export const process = {
  restart: () => invoke<void>("process|restart"),
};

declare global {
  interface Window {
    /** Present only under the test host, for browser tests to drive the page's own bridge. */
    __corvexaBridge?: {
      invoke: typeof invoke;
      listen: typeof listen;
      listenAny: typeof listenAny;
      emit: typeof emit;
      /** True once the page has a live listener of `event`: an event emitted from then on reaches it. */
      listening: (event: string) => boolean;
    };
  }
}

if (typeof window !== "undefined" && current().kind === "http") {
  window.__corvexaBridge = { invoke, listen, listenAny, emit, listening: (event) => (listeners.get(event)?.size ?? 0) > 0 };
  // The event stream opens while the page starts, not when its first view asks to listen.
  void ensureSubscription().catch(() => undefined);
}
