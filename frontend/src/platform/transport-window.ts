// The page end of the real window's bridge. The core's end lives in a private script world that the
// page cannot see; the two talk through CustomEvents on `document` whose detail is always a JSON text
// (objects do not cross script worlds):
//   page -> core  "corvexa:probe"   answered at once with "corvexa:present" when the bridge exists
//   page -> core  "corvexa:invoke"  {"id", "cmd", "args"}
//   core -> page  "corvexa:reply"   {"id", "ok"} | {"id", "err"}
//   core -> page  "corvexa:events"  [{"event", "payload"}, ...] in the order the core emitted them

const PROBE = "corvexa:probe";
const PRESENT = "corvexa:present";
const INVOKE = "corvexa:invoke";
const REPLY = "corvexa:reply";
const EVENTS = "corvexa:events";

export type EventSink = (event: string, payload: unknown) => void;

export interface WindowTransport {
  invoke<T>(cmd: string, args?: Record<string, unknown>): Promise<T>;
  // Every event of the core reaches every subscriber; the returned function unsubscribes.
  subscribe(sink: EventSink): () => void;
}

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

export function createWindowTransport(doc: Document = document): WindowTransport {
  let nextId = 1;
  const pending = new Map<number, { resolve: (value: unknown) => void; reject: (error: Error) => void }>();
  const sinks = new Set<EventSink>();

  doc.addEventListener(REPLY, (event) => {
    const answer = parse((event as CustomEvent).detail) as { id?: unknown; ok?: unknown; err?: unknown } | undefined;
    if (!answer || typeof answer.id !== "number") return;
    const call = pending.get(answer.id);
    if (!call) return;
    pending.delete(answer.id);
    if ("err" in answer) call.reject(new Error(String(answer.err)));
    else call.resolve(answer.ok ?? null);
  });

  doc.addEventListener(EVENTS, (event) => {
    const batch = parse((event as CustomEvent).detail);
    if (!Array.isArray(batch)) return;
    for (const item of batch) {
      if (!item || typeof item.event !== "string") continue;
      // A copy, so a subscriber that unsubscribes while handling an event does not skip another.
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
    invoke<T>(cmd: string, args: Record<string, unknown> = {}): Promise<T> {
      return new Promise<T>((resolve, reject) => {
        const id = nextId++;
        pending.set(id, { resolve: resolve as (value: unknown) => void, reject });
        doc.dispatchEvent(new CustomEvent(INVOKE, { detail: JSON.stringify({ id, cmd, args }) }));
      });
    },
    subscribe(sink: EventSink) {
      sinks.add(sink);
      return () => {
        sinks.delete(sink);
      };
    },
  };
}
