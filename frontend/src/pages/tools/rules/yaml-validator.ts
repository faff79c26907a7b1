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

/** A falsy document (false, 0, null, an empty text) has nothing to show or copy. */
export function shownData(result: YamlValidation): string | null {
  if (!result.valid || !result.data) return null;
  return JSON.stringify(result.data, null, 2);
}

/** "{n} characters • {m} lines" for a text that is not empty. */
export function textStats(text: string): string {
  return text === "" ? "" : `${text.length} characters • ${text.split("\n").length} lines`;
}
