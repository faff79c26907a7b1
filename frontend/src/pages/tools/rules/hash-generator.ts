// Rules of the hash generator page: the algorithm list, checksum matching and the file list.

export const HASH_ALGORITHMS = ["md5", "sha1", "sha256", "sha384", "sha512", "blake3", "crc32"] as const;
export type HashAlgorithm = (typeof HASH_ALGORITHMS)[number];

export const HMAC_ALGORITHMS = [
  { value: "sha1", label: "HMAC-SHA1" },
  { value: "sha256", label: "HMAC-SHA256" },
  { value: "sha512", label: "HMAC-SHA512" },
] as const;

export const DEFAULT_FILE_ALGORITHMS: string[] = ["md5", "sha1", "sha256", "sha512"];

export interface HashResult {
  hashes: Record<string, string>;
  bytes: number;
}

export type FileStatus = "pending" | "processing" | "done" | "error";

export interface FileItem {
  id: string;
  path: string;
  name: string;
  status: FileStatus;
  result?: HashResult;
  error?: string;
}

/** The pasted checksum as it is compared: trimmed and lower-cased. */
export function normaliseExpected(expected: string): string {
  return expected.trim().toLowerCase();
}

export function digestMatches(digest: string | undefined, expected: string): boolean {
  const wanted = normaliseExpected(expected);
  return wanted !== "" && digest !== undefined && digest.toLowerCase() === wanted;
}

/** The last segment of a path, split at either kind of slash. */
export function fileNameOf(path: string): string {
  const parts = path.split(/[\\/]/);
  return parts[parts.length - 1] ?? path;
}

/** A selected algorithm is removed; another is appended, so the order is the order of switching on. */
export function toggleAlgorithm(selected: readonly string[], name: string): string[] {
  return selected.includes(name) ? selected.filter((n) => n !== name) : [...selected, name];
}

/** New paths appended as pending items; a path already listed (or repeated) is ignored. */
export function addFiles(items: readonly FileItem[], paths: readonly string[], makeId: () => string): FileItem[] {
  const known = new Set(items.map((item) => item.path));
  const added: FileItem[] = [];
  for (const path of paths) {
    if (known.has(path)) continue;
    known.add(path);
    added.push({ id: makeId(), path, name: fileNameOf(path), status: "pending" });
  }
  return [...items, ...added];
}

export function hashButtonLabel(count: number): string {
  return `Hash ${count} ${count === 1 ? "file" : "files"}`;
}

export type MatchSummary = { kind: "match"; name: string } | { kind: "none" } | { kind: "hidden" };

/** The bar's badge: the first file with any digest equal to the expected value. */
export function matchSummary(items: readonly FileItem[], expected: string, running: boolean): MatchSummary {
  const found = items.find((item) => Object.values(item.result?.hashes ?? {}).some((d) => digestMatches(d, expected)));
  if (found) return { kind: "match", name: found.name };
  if (normaliseExpected(expected) !== "" && !running && items.some((item) => item.result)) return { kind: "none" };
  return { kind: "hidden" };
}
