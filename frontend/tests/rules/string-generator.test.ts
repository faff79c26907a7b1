// @vitest-environment node
import { describe, expect, it } from "vitest";
import { PRESETS, buildPool, generateStrings, uniformIndex } from "@/pages/tools/rules/string-generator";

const none = { lowercase: false, uppercase: false, numbers: false, symbols: false };

describe("string generator", () => {
  it.each([
    [{ ...none, numbers: true }, "7", "01234567897"],
    [{ ...none, lowercase: true, symbols: true }, "", "abcdefghijklmnopqrstuvwxyz!@#$%^&*()_+-=[]{}|;:,.<>?"],
    [none, "", ""],
  ])("builds the pool in set order with the custom characters last", (switches, custom, pool) => {
    expect(buildPool(switches, custom).join("")).toBe(pool);
  });

  it("draws every position of the pool, a repeated character twice as often", () => {
    // A counting source visits every position in turn, so the tally is exact, not sampled.
    let next = 0;
    const counting = (buffer: Uint32Array) => {
      buffer[0] = next++;
      return buffer;
    };
    const strings = generateStrings(buildPool({ ...none, numbers: true }, "7"), 11, 10, counting);
    const sevens = strings.join("").split("").filter((c) => c === "7").length;
    const zeros = strings.join("").split("").filter((c) => c === "0").length;
    expect(sevens).toBe(2 * zeros);
    expect(strings).toHaveLength(10);
    expect(strings.every((s) => s.length === 11)).toBe(true);
  });

  it("draws again above the last whole multiple so that no index is favoured", () => {
    const values = [0xffffffff, 5];
    const source = (buffer: Uint32Array) => {
      buffer[0] = values.shift()!;
      return buffer;
    };
    expect(uniformIndex(10, source)).toBe(5);
  });

  it("has the five presets in order", () => {
    expect(PRESETS.map((p) => `${p.label}:${p.length}`)).toEqual([
      "Password (Strong):24",
      "Password (Simple):16",
      "API Key:32",
      "PIN:6",
      "Token:24",
    ]);
  });
});
