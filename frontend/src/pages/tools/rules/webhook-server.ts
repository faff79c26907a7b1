// Rules of the webhook server page: the captured request record, the port field's reading, and how
// a request's body is sized, recognised as JSON and shown.

import { layoutJson } from "./json-formatter";

export interface HttpRequest {
  id: string;
  timestamp: string;
  method: string;
  path: string;
  query: string | null;
  headers: Record<string, string>;
  body: string;
  content_type: string | null;
  remote_addr: string | null;
}

/**
 * A captured request as the page keeps it: the record with its body's size (bytes of UTF-8) in the
 * body's place. The "webhook-request" event carries this form; the body of the request shown is
 * fetched with `get_webhook_request_body`, so a hundred large bodies never sit in the page.
 */
export type RequestSummary = Omit<HttpRequest, "body"> & { body_size: number };

export function summarize(request: HttpRequest): RequestSummary {
  const { body, ...rest } = request;
  return { ...rest, body_size: bodySize(body) };
}

export interface ServerStatus {
  running: boolean;
  port: number;
  url: string;
  request_count: number;
}

export const FALLBACK_PORT = 8080;
export const MAX_LISTED_REQUESTS = 100;
export const EMPTY_BODY_TEXT = "(empty body)";
/** Shown for a request whose body the server has let go (its log keeps the newest within a byte budget). */
export const BODY_GONE_TEXT = "(the server no longer keeps this body)";

/** The integer the text begins with (a sign allowed, the rest ignored); 8080 for none or 0. */
export function readPort(value: unknown): number {
  const match = /^\s*([+-]?\d+)/.exec(String(value ?? ""));
  const port = match ? Number.parseInt(match[1], 10) : Number.NaN;
  return Number.isFinite(port) && port !== 0 ? port : FALLBACK_PORT;
}

/** Why a port cannot be listened on, or null: the core takes a 16-bit port and refuses the rest with its decoder's words. */
export function portProblem(port: number): string | null {
  return Number.isInteger(port) && port >= 1 && port <= 65535 ? null : `Port must be between 1 and 65535 (got ${port})`;
}

export function bodySize(body: string): number {
  return new TextEncoder().encode(body).length;
}

export function isJsonBody(request: Pick<HttpRequest, "body" | "content_type">): boolean {
  if ((request.content_type ?? "").toLowerCase().includes("application/json")) return true;
  if (request.body.trim() === "") return false;
  try {
    JSON.parse(request.body);
    return true;
  } catch {
    return false;
  }
}

export function displayBody(request: Pick<HttpRequest, "body" | "content_type">): string {
  if (request.body === "") return EMPTY_BODY_TEXT;
  if (!isJsonBody(request)) return request.body;
  return layoutJson(request.body, 2) ?? request.body;
}

export type MethodTone = "info" | "success" | "warning" | "error" | "neutral";

export function methodTone(method: string): MethodTone {
  switch (method) {
    case "GET":
      return "info";
    case "POST":
      return "success";
    case "PUT":
      return "warning";
    case "DELETE":
      return "error";
    default:
      return "neutral";
  }
}

export function targetText(request: Pick<HttpRequest, "path" | "query">): string {
  return request.query ? `${request.path}?${request.query}` : request.path;
}

/** A request that just arrived goes first; the list keeps the newest hundred. */
export function withArrival<Request>(list: readonly Request[], request: Request): Request[] {
  return [request, ...list].slice(0, MAX_LISTED_REQUESTS);
}

export function headerLines(headers: Record<string, string>): string[] {
  return Object.entries(headers).map(([name, value]) => `${name}: ${value}`);
}

export function bindTooltip(bindAll: boolean): string {
  return bindAll
    ? "Server will listen on all network interfaces (0.0.0.0)"
    : "Server will listen on localhost only (127.0.0.1)";
}

export function failureText(error: unknown): string {
  if (typeof error === "string") return error;
  if (error instanceof Error) return error.message;
  return String(error);
}
