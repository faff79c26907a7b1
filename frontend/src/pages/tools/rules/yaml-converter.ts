// Rules of the YAML converter page: YAML to JSON and JSON to YAML with the page's options.
import { dump, load } from "js-yaml";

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
    const value = load(input);
    return { kind: "ok", output: JSON.stringify(value, null, jsonIndent > 0 ? jsonIndent : undefined) };
  } catch (error) {
    return failure(error, "YAML to JSON conversion failed");
  }
}

export function jsonToYaml(input: string, options: YamlWriteOptions): Conversion {
  if (input.trim() === "") return { kind: "empty" };
  try {
    const value: unknown = JSON.parse(input);
    const output = dump(value, {
      indent: options.indent,
      sortKeys: options.sortKeys,
      ...(options.flowLevel === -1 ? {} : { flowLevel: options.flowLevel }),
    });
    return { kind: "ok", output };
  } catch (error) {
    return failure(error, "JSON to YAML conversion failed");
  }
}
