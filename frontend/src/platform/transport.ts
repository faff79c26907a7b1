// How the page reaches the core. Two implementations exist: the real window's private-world bridge
// (transport-window.ts) and the test host's HTTP bridge (transport-http.ts). Nothing outside
// frontend/src/platform/ sees either; the rest of the page uses invoke/listen from ./index.

/** Arguments of one call: a JSON object, or raw bytes for commands that take a bytes payload. */
export type InvokeArgs = Record<string, unknown> | Uint8Array;

/** Receives every event of the core, in the order the core emitted them. */
export type EventSink = (event: string, payload: unknown) => void;

/**
 * Delivered where events were lost on the way (the window's queue overflowed, or the test host
 * ended a stream that fell behind). The window's payload counts what was lost by event name
 * (`{count, events}`); the test host does not know, so its payload names nothing: a listener that
 * follows a stream offset then assumes its own events were among them.
 */
export const EVENTS_LOST = "app://events-lost";
export interface EventsLost {
  count?: number;
  events?: Record<string, number>;
}

export interface Transport {
  readonly kind: "window" | "http" | "none";
  /** Resolves with the command's value; rejects with a BridgeError carrying the core's error text. */
  invoke(cmd: string, args: InvokeArgs): Promise<unknown>;
  /**
   * Starts delivering every event to `sink`. Resolves once delivery is live: an event emitted after
   * the promise settles is not missed. The returned function stops delivery.
   */
  subscribe(sink: EventSink): Promise<() => void>;
}

/** What transport-window.ts exports as `windowTransport`. */
export interface TransportFactory {
  /** True when this page runs inside the real window (the bridge script is present). */
  available(): boolean;
  create(): Transport;
}

/**
 * A refused or failed call. `message` is the core's text exactly; `String(error)` gives the same text,
 * so code that shows `String(e)` shows what the core said.
 */
export class BridgeError extends Error {
  constructor(message: string) {
    super(message);
    this.name = "BridgeError";
  }
  override toString(): string {
    return this.message;
  }
}

/** A transport for pages with no bridge at all (opened outside the application): every call fails. */
export function noTransport(): Transport {
  const refuse = () => Promise.reject(new BridgeError("The application bridge is not available on this page"));
  return { kind: "none", invoke: refuse, subscribe: refuse };
}
