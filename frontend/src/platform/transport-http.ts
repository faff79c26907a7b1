// The test host's bridge: POST /__bridge/invoke with the page's token, and one server-sent event
// stream (/__bridge/events) that carries every event. The token comes from the page URL (?token=).

import { BridgeError, type EventSink, type InvokeArgs, type Transport } from "./transport";

export function tokenFromLocation(loc: { search: string } = window.location): string | null {
  const token = new URLSearchParams(loc.search).get("token");
  return token && token.length > 0 ? token : null;
}

/** Splits a server-sent event stream into (event, data) pairs; keeps an incomplete tail for later. */
export class SseParser {
  private buffer = "";
  constructor(private readonly onEvent: (event: string, data: string) => void) {}

  push(chunk: string): void {
    this.buffer += chunk;
    for (;;) {
      const end = this.findBlockEnd();
      if (end < 0) return;
      const block = this.buffer.slice(0, end);
      this.buffer = this.buffer.slice(end + this.separatorLength);
      this.dispatch(block);
    }
  }

  private separatorLength = 2;

  private findBlockEnd(): number {
    const lf = this.buffer.indexOf("\n\n");
    const crlf = this.buffer.indexOf("\r\n\r\n");
    if (crlf >= 0 && (lf < 0 || crlf < lf)) {
      this.separatorLength = 4;
      return crlf;
    }
    this.separatorLength = 2;
    return lf;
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
