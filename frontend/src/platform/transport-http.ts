// The test host's bridge: POST /__bridge/invoke with the page's token, and one server-sent event
// stream (/__bridge/events) that carries every event. The token comes from the page URL (?token=).

import { BridgeError, type EventSink, type InvokeArgs, type Transport } from "./transport";

export function tokenFromLocation(loc: { search: string } = window.location): string | null {
  const token = new URLSearchParams(loc.search).get("token");
  return token && token.length > 0 ? token : null;
}

/**
 * Splits a server-sent event stream into (event, data) pairs; keeps an incomplete tail for later.
 * Each character is looked at a bounded number of times however many events a chunk holds and
 * however many chunks an event spans: a cursor walks through the text, the unread tail is cut once
 * per chunk, and a kept tail is not searched again.
 */
export class SseParser {
  private buffer = "";
  constructor(private readonly onEvent: (event: string, data: string) => void) {}

  push(chunk: string): void {
    const text = this.buffer + chunk;
    let from = 0;
    // The kept tail holds no blank line, so the search starts where one could end in the new text.
    const searched = Math.max(0, this.buffer.length - 3);
    // The next blank line of each kind at or after `from`, found once and kept until passed.
    let lf = text.indexOf("\n\n", searched);
    let crlf = text.indexOf("\r\n\r\n", searched);
    for (;;) {
      if (lf !== -1 && lf < from) lf = text.indexOf("\n\n", from);
      if (crlf !== -1 && crlf < from) crlf = text.indexOf("\r\n\r\n", from);
      const useCrlf = crlf >= 0 && (lf < 0 || crlf < lf);
      const end = useCrlf ? crlf : lf;
      if (end < 0) break;
      this.dispatch(text.slice(from, end));
      from = end + (useCrlf ? 4 : 2);
    }
    this.buffer = from === 0 ? text : text.slice(from);
  }

  private dispatch(block: string): void {
    let event = "message";
    const data: string[] = [];
    for (const raw of block.split(/\r?\n/)) {
      if (raw === "" || raw.startsWith(":")) continue;
      const colon = raw.indexOf(":");
      const field = colon < 0 ? raw : raw.slice(0, colon);
      let value = colon < 0 ? "" : raw.slice(colon + 1);
      if (value.startsWith(" ")) value = value.slice(1);
      if (field === "event") event = value;
      else if (field === "data") data.push(value);
    }
    if (data.length > 0) this.onEvent(event, data.join("\n"));
  }
}

/**
 * The window a page belongs to under the test host: the update window's page carries
 * "?window=update" in its address; every other page is the main window's.
 */
export function windowFromLocation(loc: { search: string } = window.location): string {
  const label = new URLSearchParams(loc.search).get("window");
  return label && label.length > 0 ? label : "main";
}

export function httpTransport(token: string, base = "", windowLabel = "main"): Transport {
  // The test host answers for "main" unless told otherwise, and refuses a window that is not open.
  const windowHeader: Record<string, string> = windowLabel === "main" ? {} : { "X-Bridge-Window": windowLabel };
  return {
    kind: "http",
    async invoke(cmd: string, args: InvokeArgs): Promise<unknown> {
      let response: Response;
      try {
        response =
          args instanceof Uint8Array
            ? await fetch(`${base}/__bridge/invoke`, {
                method: "POST",
                headers: {
                  ...windowHeader,
                  "X-Bridge-Token": token,
                  "X-Bridge-Cmd": cmd,
                  "Content-Type": "application/octet-stream",
                },
                body: args as BodyInit,
              })
            : await fetch(`${base}/__bridge/invoke`, {
                method: "POST",
                headers: { ...windowHeader, "X-Bridge-Token": token, "Content-Type": "application/json" },
                body: JSON.stringify({ cmd, args }),
              });
      } catch (e) {
        throw new BridgeError(`The bridge could not be reached: ${String(e)}`);
      }
      let body: { ok?: unknown; err?: string };
      try {
        body = (await response.json()) as { ok?: unknown; err?: string };
      } catch {
        throw new BridgeError(`The bridge answered ${response.status} without a result`);
      }
      if (typeof body.err === "string") throw new BridgeError(body.err);
      return body.ok ?? null;
    },
    async subscribe(sink: EventSink): Promise<() => void> {
      const controller = new AbortController();
      const response = await fetch(`${base}/__bridge/events?token=${encodeURIComponent(token)}`, {
        signal: controller.signal,
        headers: { Accept: "text/event-stream" },
      });
      if (!response.ok || !response.body) {
        throw new BridgeError(`The event stream was refused (${response.status})`);
      }
      const reader = response.body.getReader();
      const decoder = new TextDecoder();
      const parser = new SseParser((event, data) => {
        let payload: unknown = null;
        try {
          payload = JSON.parse(data);
        } catch {
          payload = data;
        }
        sink(event, payload);
      });
      void (async () => {
        try {
          for (;;) {
            const { done, value } = await reader.read();
            if (done) return;
            parser.push(decoder.decode(value, { stream: true }));
          }
        } catch {
          // Aborted by the unsubscribe below, or the host went away.
        }
      })();
      return () => controller.abort();
    },
  };
}
