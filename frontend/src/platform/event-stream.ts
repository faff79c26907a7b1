// Reading the test host's event stream: the bytes of the response become (event, payload) pairs,
// a read at a time. Terminal output is the stream's bulk, so a "process-output" payload leaves here
// with its data already decoded to bytes; everything else stays as the core's JSON said it.
//
// The same reader runs in a worker where the page can start one (event-stream.worker.ts), so that
// decoding the stream never takes the page's main thread from the terminal, and in the page itself
// where it cannot.

import { base64ToBytes } from "./base64";
import { SseParser } from "./sse";

export interface StreamEvent {
  event: string;
  payload: unknown;
}

/** Messages from the worker to the page. */
export type StreamMessage =
  | { type: "open" }
  | { type: "refused"; status: number }
  | { type: "events"; events: StreamEvent[] }
  | { type: "closed" };

/** Messages from the page to the worker. */
export interface StreamRequest {
  url: string;
}

/** One event's payload as the page's listeners get it, and the buffers it alone holds. */
export function decodeEvent(event: string, data: string): { payload: unknown; buffers: ArrayBuffer[] } {
  let payload: unknown;
  try {
    payload = JSON.parse(data);
  } catch {
    return { payload: data, buffers: [] };
  }
  if (event === "process-output" && payload !== null && typeof payload === "object") {
    const chunk = payload as { data?: unknown };
    if (typeof chunk.data === "string") {
      try {
        const bytes = base64ToBytes(chunk.data);
        chunk.data = bytes;
        return { payload, buffers: [bytes.buffer as ArrayBuffer] };
      } catch {
        // Not base64: left as it came, for the listener to refuse as it would have.
      }
    }
  }
  return { payload, buffers: [] };
}

export interface StreamHandlers {
  /** The response's status, before any event: 200 when events follow. */
  onOpen: (status: number) => void;
  onEvents: (events: StreamEvent[], buffers: ArrayBuffer[]) => void;
  /** The stream ended, failed or was aborted (after `onOpen(200)` only). */
  onClosed: () => void;
}

/** Reads the event stream at `url` and hands over the events of each read together, until `signal` aborts. */
export async function readEventStream(url: string, handlers: StreamHandlers, signal?: AbortSignal): Promise<void> {
  const response = await fetch(url, { signal, headers: { Accept: "text/event-stream" } });
  if (!response.ok || !response.body) {
    handlers.onOpen(response.ok ? 502 : response.status);
    return;
  }
  handlers.onOpen(200);
  const reader = response.body.getReader();
  const decoder = new TextDecoder();
  let events: StreamEvent[] = [];
  let buffers: ArrayBuffer[] = [];
  const parser = new SseParser((event, data) => {
    const decoded = decodeEvent(event, data);
    events.push({ event, payload: decoded.payload });
    buffers.push(...decoded.buffers);
  });
  try {
    for (;;) {
      const { done, value } = await reader.read();
      if (done) break;
      parser.push(decoder.decode(value, { stream: true }));
      if (events.length === 0) continue;
      const ready = events;
      const owned = buffers;
      events = [];
      buffers = [];
      handlers.onEvents(ready, owned);
    }
  } catch {
    // Aborted, or the host went away.
  }
  handlers.onClosed();
}
