// The page end of the real window's bridge. The core's end lives in a private script world that the
// page cannot see; the two talk through CustomEvents on `document` whose detail is always a JSON text
// (objects do not cross script worlds):
//   page -> core  "corvexa:probe"   answered at once with "corvexa:present" when the bridge exists
//   page -> core  "corvexa:invoke"  {"id", "cmd", "args"} or {"id", "cmd", "bytes": base64}, or for
//                                   a long text argument {"id", "raw", "cmd", "args"} + "\n" + its text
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

// The engine's JSON.stringify fails ("Out of memory") on a string of about 512 MB, though it holds
// strings four times as long: a longer text argument is escaped a slice at a time and joined.
const SLICE = 1 << 24;

function escapedInSlices(text: string, slice: number): string {
  let out = '"';
  // A slice that ends inside a surrogate pair writes both halves as escapes, which read back as the pair.
  for (let at = 0; at < text.length; at += slice) out += JSON.stringify(text.slice(at, at + slice)).slice(1, -1);
  return `${out}"`;
}

// A text argument longer than this goes after the call's JSON as it stands (see callText); a call
// this long already goes through the application's scheme rather than a script message.
const APART = 1 << 20;

/**
 * The text of one call: JSON.stringify's, with the call's number first, where the bridge looks. A
 * call with a text argument longer than `apart` names it in the head (`"raw"`, right after the
 * number) and carries its text after a line feed, unescaped, so that neither end writes or reads it
 * as JSON; JSON never holds a raw line feed, so the first one ends the head.
 */
export function callText(id: number, cmd: string, args: InvokeArgs, slice: number = SLICE, apart: number = APART): string {
  if (args instanceof Uint8Array) return JSON.stringify({ id, cmd, bytes: bytesToBase64(args) });
  const entries = Object.entries(args);
  let raw: string | undefined;
  for (const [key, value] of entries) {
    if (typeof value === "string" && value.length > apart && (raw === undefined || value.length > (args[raw] as string).length)) raw = key;
  }
  if (raw === undefined && !entries.some(([, value]) => typeof value === "string" && value.length > slice)) {
    return JSON.stringify({ id, cmd, args });
  }
  const members: string[] = [];
  for (const [key, value] of entries) {
    if (key === raw) continue;
    const written = typeof value === "string" && value.length > slice ? escapedInSlices(value, slice) : JSON.stringify(value);
    if (written !== undefined) members.push(`${JSON.stringify(key)}:${written}`);
  }
  const rest = `${JSON.stringify(cmd)},"args":{${members.join(",")}}}`;
  if (raw === undefined) return `{"id":${id},"cmd":${rest}`;
  return `{"id":${id},"raw":${JSON.stringify(raw)},"cmd":${rest}\n${args[raw] as string}`;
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
        doc.dispatchEvent(new CustomEvent(INVOKE, { detail: callText(id, cmd, args) }));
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
