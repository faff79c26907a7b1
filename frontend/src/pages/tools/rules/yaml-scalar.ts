// Values typed into the pipeline generators, written so the file reads back as the same text.
// A value is written plain when a YAML parser gives back exactly that string in the place it is
// written; anything else (a colon followed by a blank, a leading "&", "*", "!", "#", a quote, a
// line break, an empty value, a word or number YAML would turn into another type) is written
// double-quoted with JSON's escapes, which are valid YAML escapes.
import { load } from "js-yaml";

export type YamlPlace = "value" | "key" | "item";

// Words and numbers the older YAML 1.1 readers (used by some CI services) turn into booleans, null
// or numbers although the 1.2 reader above keeps them as text.
const YAML11_TYPED = /^(?:yes|Yes|YES|no|No|NO|on|On|ON|off|Off|OFF|~|[-+]?[0-9][0-9_:.,]*|[-+]?\.(?:inf|Inf|INF)|\.(?:nan|NaN|NAN)|0[xob][0-9a-fA-F_]+)$/;

function readsBack(value: string, place: YamlPlace): boolean {
  const text = place === "key" ? `${value}: x` : place === "item" ? `- ${value}` : `k: ${value}`;
  try {
    const parsed = load(text) as unknown;
    if (place === "key") {
      return parsed !== null && typeof parsed === "object" && !Array.isArray(parsed) && Object.keys(parsed).length === 1 && Object.keys(parsed)[0] === value;
    }
    const read = place === "item" ? (Array.isArray(parsed) && parsed.length === 1 ? parsed[0] : undefined) : (parsed as Record<string, unknown> | null)?.k;
    return read === value;
  } catch {
    return false;
  }
}

export function yamlScalar(value: string, place: YamlPlace = "value"): string {
  const plain = value !== "" && value === value.trim() && !/[\n\r\t]/.test(value) && !YAML11_TYPED.test(value) && readsBack(value, place);
  return plain ? value : JSON.stringify(value);
}
