// The state both CI generator pages share: the model, the chosen template and the generated text,
// which changes only when asked for.
import { useState } from "react";
import { usePersistentState } from "@/state/usePersistentState";

/** The list with the item at `index` replaced, or removed when `item` is null. */
export function replaceAt<T>(list: readonly T[], index: number, item: T | null): T[] {
  return item === null ? list.filter((_, i) => i !== index) : list.map((x, i) => (i === index ? item : x));
}

// The model and the chosen template are the user's document: kept with the page's other inputs.
export function useGenerator<M>(pageId: string, initial: () => M, applyTemplate: (model: M, key: string) => M, generate: (model: M) => string) {
  const [model, setModel] = usePersistentState(pageId, "model", initial, { keep: "disk" });
  const [template, setTemplate] = usePersistentState(pageId, "template", "", { keep: "disk" });
  const [output, setOutput] = useState("");
  const chooseTemplate = (key: string) => {
    setTemplate(key);
    setModel((current) => applyTemplate(current, key));
  };
  return { model, setModel, template, chooseTemplate, output, generate: () => setOutput(generate(model)) };
}
