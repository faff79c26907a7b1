// Recognises what a copied text is, so the matching tool can be offered. Everything stays in the
// page; the text is never sent anywhere.

export interface ClipboardDetection {
  toolId: string;
  label: string;
  content: string;
}

export const MAX_DETECT_LENGTH = 500_000;

const FIRST_MS = 978_307_200_000; // 2001-01-01T00:00:00Z
const LAST_MS = 2_524_608_000_000; // 2050-01-01T00:00:00Z

const URL_SAFE = /^[A-Za-z0-9_-]+$/;

function decodesToJsonObject(part: string): boolean {
  const padded = part + "=".repeat((4 - (part.length % 4)) % 4);
  try {
    return atob(padded.replace(/-/g, "+").replace(/_/g, "/")).replace(/^\s+/, "").startsWith("{");
  } catch {
    return false;
  }
}

export function isJwt(text: string): boolean {
  const parts = text.split(".");
  if (parts.length !== 3) return false;
  const [header, payload, signature] = parts;
  if (!URL_SAFE.test(header) || !URL_SAFE.test(payload) || (signature !== "" && !URL_SAFE.test(signature))) return false;
  return decodesToJsonObject(header) && decodesToJsonObject(payload);
}

function isJsonContainer(text: string): boolean {
  if (!text.startsWith("{") && !text.startsWith("[")) return false;
  try {
    const value: unknown = JSON.parse(text);
    return typeof value === "object" && value !== null;
  } catch {
    return false;
  }
}

export function isUnixTimestamp(text: string): boolean {
  if (!/^(\d{10}|\d{13})$/.test(text)) return false;
  const ms = text.length === 13 ? Number(text) : Number(text) * 1000;
  return ms >= FIRST_MS && ms <= LAST_MS;
}

const CRON_FIELD = /^([0-9*,/-]+|[A-Za-z]{3}([,-][A-Za-z]{3})*)$/;

export function isCron(text: string): boolean {
  const fields = text.split(/\s+/).filter((f) => f !== "");
  if (fields.length !== 5 && fields.length !== 6) return false;
  return fields.every((f) => CRON_FIELD.test(f)) && fields.some((f) => f !== "*");
}

export function isWebUrl(text: string): boolean {
  if (/[\r\n]/.test(text)) return false;
  try {
    const url = new URL(text);
    return (url.protocol === "http:" || url.protocol === "https:") && url.hostname.includes(".");
  } catch {
    return false;
  }
}

export function isIpv4OrCidr(text: string): boolean {
  const match = /^(\d{1,3})\.(\d{1,3})\.(\d{1,3})\.(\d{1,3})(?:\/(\d{1,2}))?$/.exec(text);
  if (!match) return false;
  if (match.slice(1, 5).some((group) => Number(group) > 255)) return false;
  return match[5] === undefined || Number(match[5]) <= 32;
}

export function isBase64(text: string): boolean {
  if (/[\r\n]/.test(text) || text.length < 32 || text.length % 4 !== 0) return false;
  if (!/^[A-Za-z0-9+/]+={0,2}$/.test(text)) return false;
  if (/^[0-9a-fA-F]+={0,2}$/.test(text)) return false;
  if (/^[a-z]+$/.test(text) || /^[A-Z]+$/.test(text)) return false;
  return /[+/=]/.test(text) || (/[a-z]/.test(text) && /[A-Z]/.test(text) && /[0-9]/.test(text));
}

const detectors: readonly [string, string, (text: string) => boolean][] = [
  ["Image data URI", "base64-converter", (t) => /^data:image\/[a-z0-9+.-]+;base64,[a-z0-9+/=]+$/i.test(t)],
  ["JWT token", "jwt-debugger", isJwt],
  ["PEM certificate/key", "certificate-inspector", (t) => t.startsWith("-----BEGIN ") && t.includes("-----END ")],
  ["JSON", "json-formatter", isJsonContainer],
  ["UUID", "id-generator", (t) => /^[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}$/i.test(t)],
  ["ULID", "id-generator", (t) => /^[0-9A-HJKMNP-TV-Z]{26}$/i.test(t)],
  ["Unix timestamp", "timestamp-converter", isUnixTimestamp],
  ["Color", "color-picker", (t) => /^#([0-9a-f]{3}|[0-9a-f]{4}|[0-9a-f]{6}|[0-9a-f]{8})$/i.test(t) || /^(rgb|rgba|hsl|hsla)\(\s*[^()]+\)$/i.test(t)],
  ["Cron expression", "cron-generator", isCron],
  ["UTM link", "utm-builder", (t) => isWebUrl(t) && /[?&#]utm_[a-z_]+=/i.test(t)],
  ["URL", "url-converter", isWebUrl],
  ["IP address", "ip-calculator", isIpv4OrCidr],
  ["Base64 data", "base64-converter", isBase64],
];

export function detectClipboardContent(text: string): ClipboardDetection | null {
  const content = text.trim();
  if (content === "" || content.length > MAX_DETECT_LENGTH) return null;
  for (const [label, toolId, matches] of detectors) if (matches(content)) return { toolId, label, content };
  return null;
}
