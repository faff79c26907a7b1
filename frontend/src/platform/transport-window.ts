// The page end of the real window's bridge. The core's end lives in a private script world that the
// page cannot see; the two talk through CustomEvents on `document` whose detail is always a JSON text
// (objects do not cross script worlds):
//   page -> core  "corvexa:probe"   answered at once with "corvexa:present" when the bridge exists
//   page -> core  "corvexa:invoke"  {"id", "cmd", "args"} or {"id", "cmd", "bytes": base64}
//   core -> page  "corvexa:reply"   {"id", "ok"} | {"id", "err"}
//   core -> page  "corvexa:events"  [{"event", "payload"}, ...] in the order the core emitted them

import { BridgeError, type EventSink, type InvokeArgs, type Transport, type TransportFactory } from "./transport";
import { bytesToBase64 } from "./base64";

const PROBE = "corvexa:probe";
const PRESENT = "corvexa:present";
const INVOKE = "corvexa:invoke";
const REPLY = "corvexa:reply";
const EVENTS = "corvexa:events";

// True when the page runs inside the real window. The bridge's script runs before any page script,
// so the answer is final from the first line of the page on.
export function windowBridgePresent(doc: Document = document): boolean {
  let present = false;
  const mark = () => {
    present = true;
  };
  doc.addEventListener(PRESENT, mark);
  doc.dispatchEvent(new CustomEvent(PROBE));
  doc.removeEventListener(PRESENT, mark);
  return present;
}

function parse(detail: unknown): unknown {
  if (typeof detail !== "string") return undefined;
  try {
    return JSON.parse(detail);
  } catch {
    return undefined;
  }
}

export function createWindowTransport(doc: Document = document): Transport {
  let nextId = 1;
  const pending = new Map<number, { resolve: (value: unknown) => void; reject: (error: Error) => void }>();
  const sinks = new Set<EventSink>();

  doc.addEventListener(REPLY, (event) => {
    const answer = parse((event as CustomEvent).detail) as { id?: unknown; ok?: unknown; err?: unknown } | undefined;
    if (!answer || typeof answer.id !== "number") return;
    const call = pending.get(answer.id);
    if (!call) return;
    pending.delete(answer.id);
    if ("err" in answer) call.reject(new BridgeError(String(answer.err)));
    else call.resolve(answer.ok ?? null);
  });

  doc.addEventListener(EVENTS, (event) => {
    const batch = parse((event as CustomEvent).detail);
    if (!Array.isArray(batch)) return;
    for (const item of batch) {
      if (!item || typeof item.event !== "string") continue;
      // A copy, so a sink that unsubscribes while handling an event does not make another miss it.
      for (const sink of [...sinks]) {
        try {
          sink(item.event, item.payload);
        } catch (error) {
          console.error(`listener of ${item.event} failed`, error);
        }
      }
    }
  });

  return {
    kind: "window",
    invoke(cmd: string, args: InvokeArgs = {}): Promise<unknown> {
      return new Promise((resolve, reject) => {
        const id = nextId++;
        pending.set(id, { resolve, reject });
        const message = args instanceof Uint8Array ? { id, cmd, bytes: bytesToBase64(args) } : { id, cmd, args };
        doc.dispatchEvent(new CustomEvent(INVOKE, { detail: JSON.stringify(message) }));
      });
    },
    // Delivery is live as soon as the sink is in the set: events are dispatched synchronously.
    subscribe(sink: EventSink): Promise<() => void> {
      sinks.add(sink);
      return Promise.resolve(() => {
        sinks.delete(sink);
      });
    },
  };
}

export const windowTransport: TransportFactory = {
  available: () => typeof document !== "undefined" && windowBridgePresent(document),
  create: () => createWindowTransport(document),
};
