// Rules of the YAML validator page: one document loaded with the YAML library's default schema.
import { load } from "js-yaml";

export const SAMPLE_YAML = `# Sample YAML Configuration
app:
  name: "My Application"
  version: 1.0.0
  features:
    - authentication
    - logging
    - monitoring

database:
  host: "localhost"
  port: 5432
  credentials:
    username: "admin"
    password: "pqzmvb"

environments:
  development:
    debug: true
    log_level: "debug"
  production:
    debug: false
    log_level: "warn"`;

export type YamlValidation = { valid: true; data: unknown } | { valid: false; error: string };

export const NO_DATA: YamlValidation = { valid: true, data: undefined };

export function validateYaml(text: string): YamlValidation {
  if (text.trim() === "") return NO_DATA;
  try {
    return { valid: true, data: load(text) };
  } catch (error) {
    const message = error instanceof Error ? error.message : "";
    return { valid: false, error: message || "Unknown error occurred" };
  }
}

/**
 * What the page shows for a text: the check and the parsed structure as JSON (none for a falsy
 * document). Worked out in one go, off the main thread for a large text.
 */
export type YamlCheck = { valid: true; json: string | null } | { valid: false; error: string };

export function checkYaml(text: string): YamlCheck {
  const result = validateYaml(text);
  return result.valid ? { valid: true, json: shownData(result) } : result;
}

/** Texts from this many characters on are checked in a worker, once typing has paused. */
export const WORKER_FROM = 64 * 1024;
export const CHECK_DEBOUNCE_MS = 300;

/**
 * The result area shows at most this many characters of the JSON, cut after a whole line: laying out
 * megabytes of text holds the page for seconds. Copy JSON still copies all of it.
 */
export const PREVIEW_LIMIT = 256 * 1024;

export function previewOf(json: string, limit = PREVIEW_LIMIT): { text: string; note: string } {
  if (json.length <= limit) return { text: json, note: "" };
  const cut = json.lastIndexOf("\n", limit);
  const text = json.slice(0, cut > 0 ? cut : limit);
  const lines = (value: string) => {
    let count = 1;
    for (let at = value.indexOf("\n"); at >= 0; at = value.indexOf("\n", at + 1)) count++;
    return count;
  };
  return { text, note: `Showing the first ${lines(text).toLocaleString("en-US")} of ${lines(json).toLocaleString("en-US")} lines; Copy JSON copies all of it.` };
}

/** A falsy document (false, 0, null, an empty text) has nothing to show or copy. */
export function shownData(result: YamlValidation): string | null {
  if (!result.valid || !result.data) return null;
  return JSON.stringify(result.data, null, 2);
}

/** "{n} characters • {m} lines" for a text that is not empty. */
export function textStats(text: string): string {
  return text === "" ? "" : `${text.length} characters • ${text.split("\n").length} lines`;
}
