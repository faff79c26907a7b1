// Rules of the REST API tester page: the request URL with its query rows, the headers and body a
// request carries, and how the response's size is written.

export { METHODS } from "./curl-generator";
export type BodyType = "json" | "text" | "form";

export type { KeyValueRow as Row } from "./curl-generator";
import type { KeyValueRow as Row } from "./curl-generator";

export const DEFAULT_URL = "https://jsonplaceholder.typicode.com/posts/1";

export const QUICK_EXAMPLES: readonly { label: string; url: string }[] = [
  { label: "JSONPlaceholder Post", url: "https://jsonplaceholder.typicode.com/posts/1" },
  { label: "JSONPlaceholder Posts", url: "https://jsonplaceholder.typicode.com/posts" },
  { label: "HTTPBin GET", url: "https://httpbin.org/get" },
  { label: "HTTPBin POST", url: "https://httpbin.org/post" },
  { label: "ReqRes Users", url: "https://reqres.in/api/users" },
  { label: "Cat Facts", url: "https://catfact.ninja/fact" },
];

export const JSON_EXAMPLE = JSON.stringify({ title: "Test Post", body: "This is a test post body", userId: 1 }, null, 2);

export const BODY_PLACEHOLDERS: Record<BodyType, string> = {
  json: "Enter JSON data...",
  form: "key1=value1\nkey2=value2",
  text: "Enter request body...",
};

const usable = (row: Row) => row.enabled && row.key !== "" && row.value !== "";

export function requestUrl(url: string, query: readonly Row[]): string {
  const params = new URLSearchParams();
  for (const row of query) if (usable(row)) params.append(row.key, row.value);
  const encoded = params.toString();
  if (encoded === "") return url;
  return url + (url.includes("?") ? "&" : "?") + encoded;
}

export const NOT_AN_HTTP_URL = "Enter an absolute http:// or https:// URL";

/**
 * Whether a request may go out to this address: only an absolute http or https URL. Anything else
 * would be fetched relative to the application's own page, or by another scheme, and answered by
 * something the user never named.
 */
export function isHttpUrl(url: string): boolean {
  if (!/^https?:\/\//i.test(url.trim())) return false;
  try {
    const parsed = new URL(url.trim());
    return (parsed.protocol === "http:" || parsed.protocol === "https:") && parsed.host !== "";
  } catch {
    return false;
  }
}

export function requestHeaders(rows: readonly Row[]): Record<string, string> {
  const out: Record<string, string> = {};
  for (const row of rows) if (usable(row)) out[row.key] = row.value;
  return out;
}

/** Form lines "key=value": the first two parts of each, skipped when either is empty, then trimmed. */
export function formFields(text: string): [string, string][] {
  const out: [string, string][] = [];
  for (const line of text.split("\n")) {
    const [key, value] = line.split("=");
    if (!key || !value) continue;
    out.push([key.trim(), value.trim()]);
  }
  return out;
}

export type BodyPlan =
  | { kind: "none" }
  | { kind: "text"; text: string }
  | { kind: "form"; fields: [string, string][] }
  | { kind: "invalid"; error: string };

export function bodyPlan(method: string, type: BodyType, body: string): BodyPlan {
  if (!["POST", "PUT", "PATCH"].includes(method) || body === "") return { kind: "none" };
  if (type === "json") {
    try {
      JSON.parse(body);
    } catch {
      return { kind: "invalid", error: "Invalid JSON in request body" };
    }
    return { kind: "text", text: body };
  }
  if (type === "form") return { kind: "form", fields: formFields(body) };
  return { kind: "text", text: body };
}

/** Headers to send with a form body: the exact "Content-Type" name is left to the web view. */
export function withoutContentType(headers: Record<string, string>): Record<string, string> {
  const out = { ...headers };
  delete out["Content-Type"];
  return out;
}

export function sizeText(size: number): string {
  if (size === 0) return "0 Bytes";
  const units = ["Bytes", "KB", "MB"];
  const index = Math.floor(Math.log(size) / Math.log(1024));
  return `${Number.parseFloat((size / Math.pow(1024, index)).toFixed(2))} ${units[index]}`;
}

export function responseSize(data: unknown): number {
  return (JSON.stringify(data) ?? "").length;
}

export function statusTone(status: number): "success" | "warning" | "error" | "info" {
  if (status >= 200 && status <= 299) return "success";
  if (status >= 300 && status <= 399) return "warning";
  if (status >= 400) return "error";
  return "info";
}

export function failureMessage(error: unknown): string {
  if (error instanceof Error && error.message) return error.message;
  if (typeof error === "string" && error) return error;
  return "Request failed";
}
