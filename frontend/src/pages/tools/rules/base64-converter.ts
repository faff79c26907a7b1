// Base64 text rules of the Base64 page: UTF-8 text, URL-safe text of byte characters, file sizes and
// image data URIs. Every conversion answers a tagged result; the page shows the failure text as is.
import { bytesToBase64 } from "@/platform/base64";

export type Converted = { ok: true; value: string } | { ok: false; error: string };

const fail = (error: string): Converted => ({ ok: false, error });
const done = (value: string): Converted => ({ ok: true, value });

export const MESSAGES = {
  encodeBlank: "Please enter text to encode",
  encodeFailed: "Failed to encode text. Please check your input.",
  decodeBlank: "Please enter Base64 text to decode",
  decodeFailed: "Failed to decode Base64. Please check that the input is valid Base64.",
  urlEncodeBlank: "Please enter a URL to encode",
  urlEncodeFailed: "Failed to encode URL",
  urlDecodeFailed: "Failed to decode URL-safe Base64. Please check your input.",
  fileTooLarge: "File size must be less than 5MB",
  downloadEmpty: "Please select a file or enter Base64 data first",
  downloadFailed: "Failed to decode file. Please check that the Base64 data is valid.",
} as const;

/** The error shown when the decoded file could not be written. */
export function saveFailedMessage(target: string, error: unknown): string {
  return `Could not save ${target}: ${error instanceof Error ? error.message : String(error)}`;
}

export const MAX_FILE_BYTES = 5 * 1024 * 1024;
export const LARGE_DATA_URI_BYTES = 32 * 1024;

const STANDARD_TEXT = /^[A-Za-z0-9+/]*={0,2}$/;

/**
 * The forgiving decoding of the web platform (padding optional, white space ignored), which the
 * browser's atob implements; the character check comes first because atob would also take "="
 * in the middle of the text as a failure but with a less useful message.
 */
export function decodeBase64Bytes(text: string): Uint8Array | null {
  const compact = text.replace(/\s+/g, "");
  if (!STANDARD_TEXT.test(compact)) return null;
  try {
    const binary = atob(compact);
    const bytes = new Uint8Array(binary.length);
    for (let i = 0; i < binary.length; i++) bytes[i] = binary.charCodeAt(i);
    return bytes;
  } catch {
    return null;
  }
}

export function encodeText(input: string): Converted {
  if (!input.trim()) return fail(MESSAGES.encodeBlank);
  try {
    return done(bytesToBase64(new TextEncoder().encode(input)));
  } catch {
    return fail(MESSAGES.encodeFailed);
  }
}

const strictUtf8 = new TextDecoder("utf-8", { fatal: true });

export function decodeText(input: string): Converted {
  if (!input.trim()) return fail(MESSAGES.decodeBlank);
  const bytes = decodeBase64Bytes(input);
  if (!bytes) return fail(MESSAGES.decodeFailed);
  try {
    return done(strictUtf8.decode(bytes));
  } catch {
    return fail(MESSAGES.decodeFailed);
  }
}

/** Each character is one byte here (no UTF-8), as the URL-safe tab has always worked. */
export function encodeUrlSafe(input: string, urlSafe: boolean): Converted {
  if (!input.trim()) return fail(MESSAGES.urlEncodeBlank);
  let standard: string;
  try {
    standard = btoa(input);
  } catch {
    return fail(MESSAGES.urlEncodeFailed);
  }
  return done(urlSafe ? standard.replace(/\+/g, "-").replace(/\//g, "_").replace(/=/g, "") : standard);
}

export function decodeUrlSafe(input: string, urlSafe: boolean): Converted {
  if (!input.trim()) return fail(MESSAGES.decodeBlank);
  let text = input.replace(/\s+/g, "");
  if (urlSafe) {
    text = text.replace(/-/g, "+").replace(/_/g, "/");
    while (text.length % 4 !== 0) text += "=";
  }
  try {
    return done(atob(text));
  } catch {
    return fail(MESSAGES.urlDecodeFailed);
  }
}

/** Ratio of output to input length as "12.5%"; lengths count UTF-16 code units. */
export function sizeChange(input: string, output: string): string {
  return `${((output.length / input.length - 1) * 100).toFixed(1)}%`;
}

const SIZE_UNITS = ["Bytes", "KB", "MB"] as const;

export function formatFileSize(bytes: number): string {
  if (bytes === 0) return "0 Bytes";
  const unit = Math.min(SIZE_UNITS.length - 1, Math.floor(Math.log(bytes) / Math.log(1024)));
  return `${Number.parseFloat((bytes / 1024 ** unit).toFixed(2))} ${SIZE_UNITS[unit]}`;
}

/** The size of the file a Base64 text decodes to, as the File tab estimates it. */
export function estimatedFileSize(base64: string): string {
  return formatFileSize(Math.floor((base64.length * 3) / 4));
}

/** The Base64 part of a data URL: everything after its first comma. */
export function dataUrlPayload(dataUrl: string): string {
  const comma = dataUrl.indexOf(",");
  return comma === -1 ? "" : dataUrl.slice(comma + 1);
}

const IMAGE_DATA_URI = /^data:image\/[a-z+.-]+;base64,[A-Za-z0-9+/=\s]+$/;

export function isImageDataUri(text: string): boolean {
  return IMAGE_DATA_URI.test(text.trim());
}

/** File extension for saving a pasted image data URI. */
export function dataUriExtension(uri: string): string {
  const subtype = /^data:image\/([a-z0-9+.-]+)/i.exec(uri.trim())?.[1];
  if (!subtype) return "png";
  return subtype.replace("jpeg", "jpg").replace("svg+xml", "svg");
}

/** The Base64 data that is saved: the text between the first and the second comma. */
export function dataUriBase64(uri: string): string {
  return uri.trim().split(",")[1] ?? "";
}

export function cssSnippet(uri: string): string {
  return `background-image: url('${uri}');`;
}

export function htmlSnippet(uri: string): string {
  return `<img src="${uri}" alt="" />`;
}

export function shorten(text: string, limit: number, ellipsis: string): string {
  return text.length > limit ? text.slice(0, limit) + ellipsis : text;
}

export interface HistoryEntry {
  input: string;
  output: string;
  operation: "encode" | "decode";
  time: string;
}

export const HISTORY_LIMIT = 10;

export function addHistory(history: readonly HistoryEntry[], entry: HistoryEntry): HistoryEntry[] {
  return [entry, ...history].slice(0, HISTORY_LIMIT);
}
