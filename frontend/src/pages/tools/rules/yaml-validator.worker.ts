// Checks a large YAML text off the page's main thread, so that the page keeps answering while the
// library loads it. The page sends one text and terminates the worker once it has the answer, or
// when a newer text makes the answer stale.

import { checkYaml, type YamlCheck } from "./yaml-validator";

const scope = self as unknown as {
  onmessage: ((event: MessageEvent<string>) => void) | null;
  postMessage(message: YamlCheck): void;
};

scope.onmessage = ({ data }) => {
  scope.onmessage = null;
  scope.postMessage(checkYaml(data));
};
