// Formats a large JSON text off the page's main thread, so that the page keeps drawing. The page
// sends one job; the worker answers progress messages, then the result, and is terminated.

import { formatJson, type FormatJob, type FormatMessage } from "./json-formatter";

const scope = self as unknown as {
  onmessage: ((event: MessageEvent<FormatJob>) => void) | null;
  postMessage(message: FormatMessage): void;
};

scope.onmessage = ({ data }) => {
  scope.onmessage = null;
  const result = formatJson(data.input, data.indent, (done) => scope.postMessage({ type: "progress", done }));
  scope.postMessage({ type: "result", result });
};
