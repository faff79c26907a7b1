// The test host's event stream, read off the page's main thread (see event-stream.ts). The page
// sends the stream's address once; the worker answers "open" or "refused", then the events of
// each read with their decoded output bytes handed over, not copied. The page ends it by
// terminating the worker.

import { readEventStream, type StreamMessage, type StreamRequest } from "./event-stream";

const scope = self as unknown as {
  onmessage: ((event: MessageEvent<StreamRequest>) => void) | null;
  postMessage(message: StreamMessage, transfer?: Transferable[]): void;
};

scope.onmessage = ({ data }) => {
  scope.onmessage = null;
  const post = (message: StreamMessage, transfer: Transferable[] = []) => scope.postMessage(message, transfer);
  readEventStream(data.url, {
    onOpen: (status) => post(status === 200 ? { type: "open" } : { type: "refused", status }),
    onEvents: (events, buffers) => post({ type: "events", events }, buffers),
    onClosed: () => post({ type: "closed" }),
  }).catch(() => post({ type: "refused", status: 0 }));
};
