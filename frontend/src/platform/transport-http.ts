// The test host's bridge: POST /__bridge/invoke with the page's token, and one server-sent event
// stream (/__bridge/events) that carries every event, read by event-stream.ts (in a worker where
// the page can start one). The token comes from the page URL (?token=).

import { readEventStream, type StreamEvent, type StreamMessage, type StreamRequest } from "./event-stream";
import { BridgeError, EVENTS_LOST, type EventSink, type EventsLost, type InvokeArgs, type Transport } from "./transport";
import { isLargeCall, postCall, type CallAnswer, type CallRequest } from "./http-call";

export function tokenFromLocation(loc: { search: string } = window.location): string | null {
  const token = new URLSearchParams(loc.search).get("token");
  return token && token.length > 0 ? token : null;
}

/**
 * The window a page belongs to under the test host: the update window's page carries
 * "?window=update" in its address; every other page is the main window's.
 */
export function windowFromLocation(loc: { search: string } = window.location): string {
  const label = new URLSearchParams(loc.search).get("window");
  return label && label.length > 0 ? label : "main";
}

const REOPEN_DELAY_MS = 50;

// A large call in a worker of its own; where the worker cannot run, the call is made here after all.
function callInWorker(request: CallRequest): Promise<CallAnswer> {
  const absolute = { ...request, url: new URL(request.url, globalThis.location?.href).href };
  return new Promise((resolve) => {
    const worker = new Worker(new URL("./invoke.worker.ts", import.meta.url), { type: "module" });
    worker.onmessage = ({ data }: MessageEvent<CallAnswer>) => {
      worker.terminate();
      resolve(data);
    };
    worker.onerror = () => {
      worker.terminate();
      resolve(postCall(request));
    };
    worker.postMessage(absolute);
  });
}

export function httpTransport(token: string, base = "", windowLabel = "main"): Transport {
  // The test host answers for "main" unless told otherwise, and refuses a window that is not open.
  const windowHeader: Record<string, string> = windowLabel === "main" ? {} : { "X-Bridge-Window": windowLabel };
  return {
    kind: "http",
    async invoke(cmd: string, args: InvokeArgs): Promise<unknown> {
      const headers = { ...windowHeader, "X-Bridge-Token": token };
      let answer: CallAnswer;
      if (args instanceof Uint8Array) {
        try {
          const response = await fetch(`${base}/__bridge/invoke`, {
            method: "POST",
            headers: { ...headers, "X-Bridge-Cmd": cmd, "Content-Type": "application/octet-stream" },
            body: args as BodyInit,
          });
          answer = await response.json().then(
            (body: { ok?: unknown; err?: string }) => ({ kind: "body", body }) as const,
            () => ({ kind: "no-result", status: response.status }) as const,
          );
        } catch (e) {
          answer = { kind: "unreachable", error: String(e) };
        }
      } else {
        const request: CallRequest = { url: `${base}/__bridge/invoke`, headers, cmd, args };
        answer = isLargeCall(args) && typeof Worker !== "undefined" ? await callInWorker(request) : await postCall(request);
      }
      if (answer.kind === "unreachable") throw new BridgeError(`The bridge could not be reached: ${answer.error}`);
      if (answer.kind === "no-result") throw new BridgeError(`The bridge answered ${answer.status} without a result`);
      if (typeof answer.body.err === "string") throw new BridgeError(answer.body.err);
      return answer.body.ok ?? null;
    },
    async subscribe(sink: EventSink): Promise<() => void> {
      const url = new URL(`${base}/__bridge/events?token=${encodeURIComponent(token)}`, globalThis.location?.href).href;
      const deliver = (events: StreamEvent[]) => {
        for (const { event, payload } of events) sink(event, payload);
      };
      const refused = (status: number) => new BridgeError(`The event stream was refused (${status})`);
      // The host ends a stream whose reader has fallen too far behind; a new one is opened shortly
      // after (never in a busy loop against a host that keeps ending it). What was sent meanwhile
      // is gone: once the new stream is live the page is told so (EVENTS_LOST, naming nothing), and
      // listeners that follow a stream offset (terminal output) fill the gap from the core.
      const reopened = () => sink(EVENTS_LOST, {} satisfies EventsLost);
      if (typeof Worker !== "undefined") {
        // Off the main thread: the page's thread is left to the screen.
        let worker: Worker | null = null;
        const stop = () => {
          worker?.terminate();
          worker = null;
        };
        return new Promise((resolve, reject) => {
          let opened = false;
          const start = () => {
            const reader = (worker = new Worker(new URL("./event-stream.worker.ts", import.meta.url), { type: "module" }));
            reader.onmessage = ({ data }: MessageEvent<StreamMessage>) => {
              if (data.type === "open") {
                if (opened) reopened();
                else resolve(stop);
                opened = true;
              } else if (data.type === "events") deliver(data.events);
              else if (data.type === "closed") {
                reader.terminate();
                setTimeout(() => worker === reader && start(), REOPEN_DELAY_MS);
              } else if (data.type === "refused") {
                reader.terminate();
                if (!opened) reject(refused(data.status));
              }
            };
            reader.onerror = (error) => {
              reader.terminate();
              if (!opened) reject(new BridgeError(`The event stream could not be read: ${error.message}`));
            };
            reader.postMessage({ url } satisfies StreamRequest);
          };
          start();
        });
      }
      const controller = new AbortController();
      return new Promise((resolve, reject) => {
        let opened = false;
        const start = () =>
          readEventStream(
            url,
            {
              onOpen: (status) => {
                if (status === 200 && opened) reopened();
                else if (status === 200) resolve(() => controller.abort());
                else if (!opened) reject(refused(status));
                opened ||= status === 200;
              },
              onEvents: deliver,
              onClosed: () => {
                setTimeout(() => !controller.signal.aborted && void start(), REOPEN_DELAY_MS);
              },
            },
            controller.signal,
          ).catch((error) => {
            if (!opened) reject(new BridgeError(`The bridge could not be reached: ${String(error)}`));
          });
        void start();
      });
    },
  };
}
