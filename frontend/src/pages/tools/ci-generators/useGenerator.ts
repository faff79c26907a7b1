// The state both CI generator pages share: the model, the chosen template and the generated text,
// which changes only when asked for.
import { useState } from "react";

/** The list with the item at `index` replaced, or removed when `item` is null. */
export function replaceAt<T>(list: readonly T[], index: number, item: T | null): T[] {
  return item === null ? list.filter((_, i) => i !== index) : list.map((x, i) => (i === index ? item : x));
}

export function useGenerator<M>(initial: () => M, applyTemplate: (model: M, key: string) => M, generate: (model: M) => string) {
  const [model, setModel] = useState(initial);
  const [template, setTemplate] = useState("");
  const [output, setOutput] = useState("");
  const chooseTemplate = (key: string) => {
    setTemplate(key);
    setModel((current) => applyTemplate(current, key));
  };
  return { model, setModel, template, chooseTemplate, output, generate: () => setOutput(generate(model)) };
}
