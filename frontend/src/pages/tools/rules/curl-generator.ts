// Rules of the cURL generator page: the request form, the command line built from it (one line and
// several), the presets and common headers, and the reading of a pasted command.
//
// Every value the user typed goes into the command POSIX single-quoted ('…', a quote inside as
// '\''), so a "$(…)", a backquote, a double quote or a backslash stays text when the line is pasted
// into a shell. An imported command is only read into the form, never run.

export const METHODS = ["GET", "POST", "PUT", "DELETE", "PATCH", "HEAD", "OPTIONS"] as const;
export type BodyType = "none" | "raw" | "form-urlencoded" | "form-data";
export type AuthType = "none" | "basic" | "bearer" | "api-key";

export interface KeyValueRow {
  key: string;
  value: string;
  enabled: boolean;
}

export interface FormRow extends KeyValueRow {
  type: "text" | "file";
}

export interface Auth {
  type: AuthType;
  username: string;
  password: string;
  token: string;
  apiKeyHeader: string;
  apiKey: string;
}

export interface Options {
  followRedirects: boolean;
  verifySSL: boolean;
  timeout: number;
  verbose: boolean;
  silent: boolean;
  includeHeaders: boolean;
}

export interface CurlConfig {
  method: string;
  url: string;
  headers: KeyValueRow[];
  queryParams: KeyValueRow[];
  body: string;
  bodyType: BodyType;
  formFields: FormRow[];
  auth: Auth;
  options: Options;
}

export const EXAMPLE_URL = "https://api.example.com/endpoint";
export const EXAMPLE_ORIGIN = "https://app.example.com";

const emptyRow = (): KeyValueRow => ({ key: "", value: "", enabled: false });
const emptyFormRow = (): FormRow => ({ key: "", value: "", type: "text", enabled: false });

export function initialConfig(): CurlConfig {
  return {
    method: "GET",
    url: EXAMPLE_URL,
    headers: [
      { key: "Content-Type", value: "application/json", enabled: true },
      { key: "Accept", value: "application/json", enabled: true },
      emptyRow(),
    ],
    queryParams: [emptyRow()],
    body: "",
    bodyType: "none",
    formFields: [emptyFormRow()],
    auth: { type: "none", username: "", password: "", token: "", apiKeyHeader: "", apiKey: "" },
    options: { followRedirects: false, verifySSL: true, timeout: 30, verbose: false, silent: false, includeHeaders: false },
  };
}

export const CONTENT_TYPES = [
  "application/json",
  "application/xml",
  "text/plain",
  "text/html",
  "application/x-www-form-urlencoded",
  "multipart/form-data",
  "application/octet-stream",
] as const;

export const COMMON_HEADERS: readonly { name: string; value: string }[] = [
  { name: "Authorization", value: "Bearer your-token" },
  { name: "Content-Type", value: "application/json" },
  { name: "Accept", value: "application/json" },
  { name: "User-Agent", value: "Mozilla/5.0 (compatible; curl)" },
  { name: "X-API-Key", value: "your-api-key" },
  { name: "Cache-Control", value: "no-cache" },
  { name: "Origin", value: EXAMPLE_ORIGIN },
  { name: "Referer", value: EXAMPLE_ORIGIN },
];

export type PresetKey = "json-post" | "form-post" | "auth-get" | "file-upload";

interface Preset {
  method: string;
  url: string;
  bodyType?: BodyType;
  body?: string;
  headers?: KeyValueRow[];
  formFields?: FormRow[];
  auth?: Partial<Auth> & { type: AuthType };
}

export const PRESETS: Record<PresetKey, Preset> = {
  "json-post": {
    method: "POST",
    url: "https://jsonplaceholder.typicode.com/posts",
    bodyType: "raw",
    body: JSON.stringify({ title: "foo", body: "bar", userId: 1 }, null, 2),
    headers: [{ key: "Content-Type", value: "application/json", enabled: true }],
  },
  "form-post": {
    method: "POST",
    url: "https://httpbin.org/post",
    bodyType: "form-urlencoded",
    formFields: [
      { key: "name", value: "Jane Sample", type: "text", enabled: true },
      { key: "email", value: "jane@example.com", type: "text", enabled: true },
    ],
  },
  "auth-get": {
    method: "GET",
    url: "https://api.github.com/user",
    auth: { type: "bearer", token: "your-github-token" },
    headers: [{ key: "Accept", value: "application/vnd.github.v3+json", enabled: true }],
  },
  "file-upload": {
    method: "POST",
    url: "https://httpbin.org/post",
    bodyType: "form-data",
    formFields: [
      { key: "file", value: "@/path/to/file.txt", type: "file", enabled: true },
      { key: "description", value: "File upload", type: "text", enabled: true },
    ],
  },
};

export function applyPreset(config: CurlConfig, key: PresetKey): CurlConfig {
  const preset = PRESETS[key];
  const next: CurlConfig = { ...config, method: preset.method, url: preset.url };
  if (preset.bodyType) next.bodyType = preset.bodyType;
  if (preset.body !== undefined) next.body = preset.body;
  if (preset.headers) next.headers = [...preset.headers.map((row) => ({ ...row })), emptyRow()];
  if (preset.formFields) next.formFields = [...preset.formFields.map((row) => ({ ...row })), emptyFormRow()];
  if (preset.auth) next.auth = { ...config.auth, username: "", password: "", token: "", apiKeyHeader: "", apiKey: "", ...preset.auth };
  return next;
}

export function applyCommonHeader(rows: readonly KeyValueRow[], name: string, value: string): KeyValueRow[] {
  const next = rows.map((row) => ({ ...row }));
  const existing = next.findIndex((row) => row.key === name);
  if (existing !== -1) {
    next[existing] = { ...next[existing], value, enabled: true };
    return next;
  }
  const last = next[next.length - 1];
  if (last && last.key === "" && last.value === "") {
    next[next.length - 1] = { key: name, value, enabled: true };
    return next;
  }
  return [...next, { key: name, value, enabled: true }];
}

/**
 * A typed name or value. The box says whether a row is used; the blank row the page starts with is
 * unticked only because it holds nothing, so typing into a blank row ticks it, as a common-header
 * button does. A row the user unticked after filling it stays unticked.
 */
export function editRow<R extends KeyValueRow>(row: R, patch: Partial<R>): R {
  const blank = row.key === "" && row.value === "";
  const typed = ("key" in patch && patch.key !== "") || ("value" in patch && patch.value !== "");
  return { ...row, ...patch, ...(blank && typed ? { enabled: true } : {}) };
}

const filled = (row: KeyValueRow) => row.enabled && row.key !== "" && row.value !== "";

/** POSIX single quoting: the text stays exactly itself in any POSIX shell. */
export function shellQuote(text: string): string {
  return "'" + text.replace(/'/g, "'\\''") + "'";
}

export function requestAddress(config: Pick<CurlConfig, "url" | "queryParams">): string {
  const pairs = config.queryParams.filter(filled).map((row) => `${encodeURIComponent(row.key)}=${encodeURIComponent(row.value)}`);
  if (pairs.length === 0) return config.url;
  return config.url + (config.url.includes("?") ? "&" : "?") + pairs.join("&");
}

// One option of the command: its flag and, when it takes one, its quoted value. `breaks` puts the
// option on a line of its own in the multi-line form; `value` marks the options whose value is text
// of the user's (a header, a credential, a form field), after which the address starts a line too.
interface Part {
  words: string[];
  breaks: boolean;
  value?: boolean;
}

function commandParts(config: CurlConfig): Part[] {
  const parts: Part[] = [{ words: ["curl"], breaks: false }];
  if (config.method !== "GET") parts.push({ words: ["-X", shellQuote(config.method)], breaks: false });
  const headers: [string, string][] = config.headers.filter(filled).map((row) => [row.key, row.value]);
  const auth = config.auth;
  if (auth.type === "bearer" && auth.token) headers.push(["Authorization", "Bearer " + auth.token]);
  if (auth.type === "api-key" && auth.apiKeyHeader && auth.apiKey) headers.push([auth.apiKeyHeader, auth.apiKey]);
  for (const [name, value] of headers) parts.push({ words: ["-H", shellQuote(`${name}: ${value}`)], breaks: true, value: true });
  if (auth.type === "basic" && auth.username && auth.password) {
    parts.push({ words: ["-u", shellQuote(`${auth.username}:${auth.password}`)], breaks: true, value: true });
  }
  if (config.bodyType === "raw" && config.body.trim() !== "") parts.push({ words: ["-d", shellQuote(config.body)], breaks: true });
  // Form fields sent urlencoded follow one another on one line; multipart fields take a line each.
  if (config.bodyType === "form-urlencoded") {
    for (const row of config.formFields.filter(filled)) parts.push({ words: ["-d", shellQuote(`${row.key}=${row.value}`)], breaks: false, value: true });
  }
  if (config.bodyType === "form-data") {
    for (const row of config.formFields.filter(filled)) parts.push({ words: ["-F", shellQuote(`${row.key}=${row.value}`)], breaks: true, value: true });
  }
  const flags: string[] = [];
  if (config.options.followRedirects) flags.push("-L");
  if (!config.options.verifySSL) flags.push("-k");
  if (flags.length > 0) parts.push({ words: flags, breaks: false });
  if (config.options.timeout !== 30) parts.push({ words: ["--max-time", String(config.options.timeout)], breaks: true });
  const output: string[] = [];
  if (config.options.verbose) output.push("-v");
  if (config.options.silent) output.push("-s");
  if (config.options.includeHeaders) output.push("-i");
  if (output.length > 0) parts.push({ words: output, breaks: false });
  // An http(s) address takes a line of its own after a header, credential or form field; any other
  // address, and one after anything else (the raw body, a bare flag, the time limit), stays on the
  // line before it.
  const address = requestAddress(config);
  const afterValue = parts[parts.length - 1].value === true;
  parts.push({ words: [shellQuote(address)], breaks: afterValue && address.startsWith("http") });
  return parts;
}

export function generateCommand(config: CurlConfig): { oneLine: string; multiLine: string } {
  const parts = commandParts(config);
  const oneLine = parts.map((part) => part.words.join(" ")).join(" ");
  let multiLine = "";
  for (const [index, part] of parts.entries()) {
    const text = part.words.join(" ");
    if (index === 0) multiLine = text;
    else multiLine += (part.breaks ? " \\\n  " : " ") + text;
  }
  return { oneLine, multiLine };
}

export function parseTimeout(text: string): number {
  const value = Number.parseInt(text, 10);
  return Number.isFinite(value) && value !== 0 ? value : 30;
}

const unquote = (word: string) => word.replace(/['"]/g, "");

/** Reads a pasted command into the form; its words are split at white space and never run. */
export function importCommand(config: CurlConfig, text: string): CurlConfig {
  const words = text.trim().split(/\s+/).filter((word) => word !== "");
  let method = "GET";
  const headers: KeyValueRow[] = [];
  let url: string | undefined;
  let body: string | undefined;
  let bodyType: BodyType = "none";
  for (let i = 0; i < words.length; i++) {
    const word = words[i];
    if (word === "-X" && i + 1 < words.length) method = unquote(words[++i]);
    else if (word === "-H" && i + 1 < words.length) {
      const [name, ...rest] = unquote(words[++i]).split(":");
      headers.push({ key: name.trim(), value: rest.join(":").trim(), enabled: true });
    } else if (word === "-d" && i + 1 < words.length) {
      body = unquote(words[++i]);
      bodyType = "raw";
    } else if (word.startsWith("http")) url = unquote(word);
  }
  return {
    ...config,
    method,
    headers: [...headers, emptyRow()],
    queryParams: [emptyRow()],
    formFields: [emptyFormRow()],
    bodyType,
    url: url ?? config.url,
    body: body ?? config.body,
  };
}

/**
 * What is wrong with a Basic-auth user name, or null. The credential is "user:password", read up to
 * its first ":", so a user name holding one reaches the server as another user.
 */
export function basicUserProblem(username: string): string | null {
  const colon = username.indexOf(":");
  if (colon === -1) return null;
  return `A user name cannot hold ":": the server would read the user "${username.slice(0, colon)}" and the rest as part of the password`;
}
