// One large call to the test host's bridge, made off the page's main thread: writing a call of
// tens of megabytes as JSON, handing it to the request and reading the answer's JSON hold the
// thread that draws the page for a second or more. The page sends one call and terminates the
// worker once it has the answer.

import { postCall, type CallAnswer, type CallRequest } from "./http-call";

const scope = self as unknown as {
  onmessage: ((event: MessageEvent<CallRequest>) => void) | null;
  postMessage(message: CallAnswer): void;
};

scope.onmessage = ({ data }) => {
  scope.onmessage = null;
  void postCall(data).then((answer) => scope.postMessage(answer));
};
