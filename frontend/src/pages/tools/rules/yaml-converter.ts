// Rules of the YAML converter page: YAML to JSON and JSON to YAML with the page's options. An integer
// beyond JavaScript's exact range (2^53) keeps its value in both directions: 12345678901234567890
// stays itself, where a round trip through JavaScript numbers would give 12345678901234567000.
import * as jsYaml from "js-yaml";
import { dump, FAILSAFE_SCHEMA, load, Type } from "js-yaml";

type TypeName = "null" | "bool" | "int" | "float" | "timestamp" | "merge" | "binary" | "omap" | "pairs" | "set";
// The library's own types: exported by it, not named in its type declarations.
const types = (jsYaml as unknown as { types: Record<TypeName, Type> }).types;

/** An integer too large for a JavaScript number, held as its decimal digits. */
class WholeNumber {
  constructor(readonly digits: string) {}
  // A mapping key is made text by the reader, which names every plain object's key "[object Object]".
  get [Symbol.toStringTag](): string {
    return "WholeNumber";
  }
  toString(): string {
    return this.digits;
  }
}

function decimalDigits(yamlInteger: string): string {
  const negative = yamlInteger.startsWith("-");
  const body = yamlInteger.replace(/^[-+]/, "");
  const value = BigInt(body); // decimal, 0x, 0o and 0b, as the YAML reader accepts them
  return (negative ? -value : value).toString();
}

// A tag of its own: the schema keeps one type per tag, and the lossy integer type must stay too.
const wholeNumber = new Type("tag:local,2026:whole-number", {
  kind: "scalar",
  resolve: (data: string | null) => data !== null && types.int.resolve(data) && !Number.isSafeInteger(types.int.construct(data)),
  construct: (data: string) => new WholeNumber(decimalDigits(data)),
  instanceOf: WholeNumber,
  represent: (value: object) => (value as WholeNumber).digits,
});

// The library's default schema with the exact integers read before its lossy ones.
const SCHEMA = FAILSAFE_SCHEMA.extend({
  implicit: [types.null, types.bool, wholeNumber, types.int, types.float, types.timestamp, types.merge],
  explicit: [types.binary, types.omap, types.pairs, types.set],
});

// A mark no text of the user's holds, for the values JSON's own reader and writer cannot carry.
function markFor(text: string): string {
  let mark = "";
  do mark = `\u0001whole-${Math.random().toString(36).slice(2)}:`;
  while (text.includes(mark));
  return mark;
}

function jsonText(value: unknown, indent: number, mark: string): string {
  const text = JSON.stringify(value, (_key, v: unknown) => (v instanceof WholeNumber ? mark + v.digits : v), indent > 0 ? indent : undefined);
  return text.split(JSON.stringify(mark).slice(0, -1)).map((part, i) => (i === 0 ? part : part.replace(/^(-?\d+)"/, "$1"))).join("");
}

// Each integer token of a JSON text beyond the exact range becomes a marked string before it is read.
function markWholeNumbers(input: string, mark: string): string {
  return input.replace(/"(?:[^"\\]|\\.)*"|-?\d+(?:\.\d+)?(?:[eE][-+]?\d+)?/g, (token) =>
    /^-?\d+$/.test(token) && !Number.isSafeInteger(Number(token)) ? JSON.stringify(mark + BigInt(token).toString()) : token,
  );
}

function unmark(value: unknown, mark: string): unknown {
  if (typeof value === "string") return value.startsWith(mark) ? new WholeNumber(value.slice(mark.length)) : value;
  if (Array.isArray(value)) return value.map((item) => unmark(item, mark));
  if (value !== null && typeof value === "object") {
    const out: Record<string, unknown> = {};
    for (const [key, item] of Object.entries(value)) out[key] = unmark(item, mark);
    return out;
  }
  return value;
}

export const YAML_SAMPLE = `# Sample YAML
user:
  name: "Jordan Example"
  age: 30
  email: "jordan@example.com"
  preferences:
    theme: "dark"
    notifications: true
    language: "en"
  hobbies:
    - reading
    - programming
    - hiking`;

export const JSON_SAMPLE = `{
  "user": {
    "name": "Jordan Example",
    "age": 30,
    "email": "jordan@example.com",
    "preferences": {
      "theme": "dark",
      "notifications": true,
      "language": "en"
    },
    "hobbies": [
      "reading",
      "programming",
      "hiking"
    ]
  }
}`;

export interface YamlWriteOptions {
  indent: number;
  /** -1 is block style: the library's own default, so it is not passed. */
  flowLevel: number;
  sortKeys: boolean;
}

export const DEFAULT_OPTIONS: YamlWriteOptions & { jsonIndent: number } = { jsonIndent: 2, indent: 2, flowLevel: -1, sortKeys: false };

export const JSON_INDENT_OPTIONS = [
  { value: 0, label: "Minified" },
  { value: 2, label: "2 spaces" },
  { value: 4, label: "4 spaces" },
  { value: 8, label: "8 spaces" },
];
export const YAML_INDENT_OPTIONS = [
  { value: 2, label: "2 spaces" },
  { value: 4, label: "4 spaces" },
  { value: 8, label: "8 spaces" },
];
export const FLOW_LEVEL_OPTIONS = [
  { value: -1, label: "Block style" },
  { value: 0, label: "Flow style level 0" },
  { value: 1, label: "Flow style level 1" },
  { value: 2, label: "Flow style level 2" },
];

export type Conversion = { kind: "ok"; output: string } | { kind: "empty" } | { kind: "error"; message: string };

function failure(error: unknown, fallback: string): Conversion {
  const message = error instanceof Error ? error.message : "";
  return { kind: "error", message: message || fallback };
}

export function yamlToJson(input: string, jsonIndent: number): Conversion {
  if (input.trim() === "") return { kind: "empty" };
  try {
    const value = load(input, { schema: SCHEMA });
    return { kind: "ok", output: jsonText(value, jsonIndent, markFor(input)) };
  } catch (error) {
    return failure(error, "YAML to JSON conversion failed");
  }
}

export function jsonToYaml(input: string, options: YamlWriteOptions): Conversion {
  if (input.trim() === "") return { kind: "empty" };
  try {
    JSON.parse(input); // the web view's own reader gives the error messages
    const mark = markFor(input);
    const value = unmark(JSON.parse(markWholeNumbers(input, mark)), mark);
    const output = dump(value, {
      schema: SCHEMA,
      indent: options.indent,
      sortKeys: options.sortKeys,
      ...(options.flowLevel === -1 ? {} : { flowLevel: options.flowLevel }),
    });
    return { kind: "ok", output };
  } catch (error) {
    return failure(error, "JSON to YAML conversion failed");
  }
}
