// Identifier kinds of the ID page and the decoding of the creation time that time-based
// identifiers carry. Generation comes from the uuid, ulid and nanoid libraries, all of which draw
// on crypto.getRandomValues.
import { v1 as uuidV1, v4 as uuidV4, v7 as uuidV7 } from "uuid";
import { ulid } from "ulid";
import { customAlphabet, nanoid } from "nanoid";

export type IdKind = "uuid-v4" | "uuid-v7" | "uuid-v1" | "ulid" | "nanoid";

export const ID_KINDS: readonly { key: IdKind; label: string; note: string }[] = [
  { key: "uuid-v4", label: "UUID v4", note: "random" },
  { key: "uuid-v7", label: "UUID v7", note: "time-ordered, DB-index friendly" },
  { key: "uuid-v1", label: "UUID v1", note: "timestamp + node" },
  { key: "ulid", label: "ULID", note: "sortable, compact base32" },
  { key: "nanoid", label: "NanoID", note: "URL-safe, customizable" },
];

export const NANOID_ALPHABET = "useandom-26T198340PX75pxJACKVERYMINDBUSHWOLF_GQZbfghjklqvwyzrict";
export const CROCKFORD_ALPHABET = "0123456789ABCDEFGHJKMNPQRSTVWXYZ";
export const MAX_COUNT = 1000;
export const NANOID_MIN_LENGTH = 2;
export const NANOID_MAX_LENGTH = 128;
/** The generator indexes its alphabet with one random byte, so it cannot take more characters. */
export const NANOID_MAX_ALPHABET = 256;

/** The number of identifiers to make from the count field: 1 to 1000, an empty field meaning 1. */
export function clampCount(count: number): number {
  if (!Number.isFinite(count)) return 1;
  return Math.min(MAX_COUNT, Math.max(1, Math.trunc(count)));
}

export function clampNanoLength(length: number): number {
  if (!Number.isFinite(length)) return 21;
  return Math.min(NANOID_MAX_LENGTH, Math.max(NANOID_MIN_LENGTH, Math.trunc(length)));
}

/** A blank alphabet is the standard one; a longer one than the generator can index keeps its first 256 characters. */
export function effectiveAlphabet(custom: string): string {
  const trimmed = custom.trim();
  return trimmed === "" ? NANOID_ALPHABET : [...trimmed].slice(0, NANOID_MAX_ALPHABET).join("");
}

export interface IdOptions {
  kind: IdKind;
  count: number;
  nanoLength: number;
  alphabet: string;
}

export function generateIds({ kind, count, nanoLength, alphabet }: IdOptions): string[] {
  const total = clampCount(count);
  const length = clampNanoLength(nanoLength);
  const chars = effectiveAlphabet(alphabet);
  const make: () => string = {
    "uuid-v4": () => uuidV4(),
    "uuid-v7": () => uuidV7(),
    "uuid-v1": () => uuidV1(),
    ulid: () => ulid(),
    nanoid: chars === NANOID_ALPHABET ? () => nanoid(length) : customAlphabet(chars, length),
  }[kind];
  return Array.from({ length: total }, make);
}

export type DecodedKind = "ULID" | "UUID v7" | "UUID v1";
export interface DecodedTime {
  kind: DecodedKind;
  ms: number;
}

/** Milliseconds between the Gregorian epoch of UUID v1 (1582-10-15) and the Unix epoch. */
const GREGORIAN_OFFSET_MS = 12_219_292_800_000;
const ULID_TEXT = /^[0-9A-HJKMNP-TV-Z]{26}$/i;
const UUID_TEXT = /^([0-9a-f]{8})-([0-9a-f]{4})-([0-9a-f]{4})-[0-9a-f]{4}-[0-9a-f]{12}$/;

export function decodeTimestamp(input: string): DecodedTime | null {
  const text = input.trim();
  if (ULID_TEXT.test(text)) {
    let ms = 0;
    for (const ch of text.slice(0, 10).toUpperCase()) ms = ms * 32 + CROCKFORD_ALPHABET.indexOf(ch);
    return { kind: "ULID", ms };
  }
  const parts = UUID_TEXT.exec(text.toLowerCase());
  if (!parts) return null;
  const [, low, mid, high] = parts;
  const version = high[0];
  if (version === "7") return { kind: "UUID v7", ms: Number.parseInt(low + mid, 16) };
  if (version === "1") {
    const ticks = BigInt("0x" + high.slice(1) + mid + low);
    return { kind: "UUID v1", ms: Number(ticks / 10_000n) - GREGORIAN_OFFSET_MS };
  }
  return null;
}

export const NO_TIMESTAMP = "No embedded timestamp (UUID v4 and NanoID are fully random).";

export function describeDecoded(decoded: DecodedTime): string {
  const date = new Date(decoded.ms);
  return `${decoded.kind} created ${date.toLocaleString()} (${date.toISOString()})`;
}
