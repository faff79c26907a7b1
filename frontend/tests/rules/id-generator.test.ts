// @vitest-environment node
import { describe, expect, it } from "vitest";
import {
  NANOID_ALPHABET,
  NO_TIMESTAMP,
  clampCount,
  decodeTimestamp,
  describeDecoded,
  effectiveAlphabet,
  generateIds,
  type IdKind,
} from "@/pages/tools/rules/id-generator";

const UUID = /^[0-9a-f]{8}-[0-9a-f]{4}-([0-9a-f])[0-9a-f]{3}-([0-9a-f])[0-9a-f]{3}-([0-9a-f]{2})[0-9a-f]{10}$/;

function one(kind: IdKind, extra: Partial<Parameters<typeof generateIds>[0]> = {}): string {
  return generateIds({ kind, count: 1, nanoLength: 21, alphabet: "", ...extra })[0];
}

describe("identifier layout", () => {
  // RFC 9562 section 4: the version in the high nibble of byte 6, the variant 10xx in byte 8.
  it.each<[IdKind, string]>([
    ["uuid-v4", "4"],
    ["uuid-v7", "7"],
    ["uuid-v1", "1"],
  ])("%s carries version %s and the RFC variant", (kind, version) => {
    const m = UUID.exec(one(kind));
    expect(m?.[1]).toBe(version);
    expect("89ab").toContain(m?.[2]);
  });

  it("UUID v1 has a random node with the multicast bit set", () => {
    const node = Number.parseInt(UUID.exec(one("uuid-v1"))![3], 16);
    expect(node & 1).toBe(1);
  });

  it.each<IdKind>(["uuid-v7", "uuid-v1", "ulid"])("a fresh %s decodes to the current time", (kind) => {
    const before = Date.now();
    const decoded = decodeTimestamp(one(kind));
    const after = Date.now();
    expect(decoded!.ms).toBeGreaterThanOrEqual(before);
    expect(decoded!.ms).toBeLessThanOrEqual(after);
  });

  it("a ULID is 26 Crockford characters and NanoID follows length and alphabet", () => {
    expect(one("ulid")).toMatch(/^[0-9A-HJKMNP-TV-Z]{26}$/);
    expect(one("nanoid")).toMatch(/^[A-Za-z0-9_-]{21}$/);
    expect(one("nanoid", { nanoLength: 8, alphabet: " ab " })).toMatch(/^[ab]{8}$/);
  });

  it.each([
    [0, 1],
    [Number.NaN, 1],
    [5000, 1000],
    [7, 7],
  ])("count %d gives %d identifiers", (count, total) => {
    expect(clampCount(count)).toBe(total);
    expect(generateIds({ kind: "uuid-v4", count, nanoLength: 21, alphabet: "" })).toHaveLength(total);
  });

  it("uses the standard alphabet for a blank one and at most 256 characters of a custom one", () => {
    expect(effectiveAlphabet("  ")).toBe(NANOID_ALPHABET);
    expect(effectiveAlphabet("x".repeat(300))).toHaveLength(256);
  });
});

describe("timestamp decoding", () => {
  // RFC 9562 appendix A: the v1 and v7 examples, both for 2022-02-22T19:22:22Z; the ULID
  // specification's example for 1469918176385.
  it.each([
    ["C232AB00-9414-11EC-B3C8-9F6BDECED846", "UUID v1", 1645557742000],
    ["017F22E2-79B0-7CC3-98C4-DC0C0C07398F", "UUID v7", 1645557742000],
    ["01ARYZ6S41TSV4RRFFQ69G5FAV", "ULID", 1469918176385],
    ["01aryz6s41tsv4rrffq69g5fav", "ULID", 1469918176385],
  ])("%s decodes", (id, kind, ms) => {
    expect(decodeTimestamp(id)).toEqual({ kind, ms });
  });

  it.each(["919108f7-52d1-4320-9bac-f847db4148a8", "919108f752d143209bacf847db4148a8", "not an id"])("%s has no timestamp", (id) => {
    expect(decodeTimestamp(id)).toBeNull();
  });

  it("describes a decoded time with its ISO form", () => {
    expect(describeDecoded({ kind: "ULID", ms: 0 })).toMatch(/^ULID created .* \(1970-01-01T00:00:00\.000Z\)$/);
    expect(NO_TIMESTAMP).toBe("No embedded timestamp (UUID v4 and NanoID are fully random).");
  });
});
