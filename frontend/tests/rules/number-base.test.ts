// @vitest-environment node
import { describe, expect, it } from "vitest";
import {
  displayValue,
  formatIn,
  groupedBinary,
  parseField,
  signedValue,
  toggleBit,
  twosComplementLine,
  type BaseField,
  type Width,
} from "@/pages/tools/rules/number-base";

describe("number base", () => {
  it.each<[bigint, Width, bigint, bigint]>([
    [255n, 8, 255n, -1n],
    [-1n, 16, 0xffffn, -1n],
    [0x1234n, 8, 0x34n, 0x34n],
    [2n ** 63n, 64, 2n ** 63n, -(2n ** 63n)],
  ])("%d at %d bits shows %d, signed %d", (value, width, shown, signed) => {
    expect(displayValue(value, width)).toBe(shown);
    expect(signedValue(value, width)).toBe(signed);
  });

  it.each<[BaseField, string, bigint | null]>([
    ["binary", "0b101", 5n],
    ["decimal", "1_000", 1000n],
    ["decimal", "-1", -1n],
    ["hex", "0b12", 0x12n],
    ["hex", " 0XfF ", 255n],
    ["octal", "0o17", 15n],
    ["binary", "102", null],
    ["hex", "-1", null],
    ["decimal", "", 0n],
    ["hex", "ffff_ffff_ffff_ffff_ff", 0xffffffffffffffffffn],
  ])("%s field reads %j", (field, text, expected) => {
    const parsed = parseField(field, text);
    expect(parsed.kind === "value" ? parsed.value : null).toBe(expected);
  });

  it("shows the signed line with the unsigned note only when they differ", () => {
    expect(twosComplementLine(255n, 8)).toBe("Two's complement (8-bit signed): -1 (unsigned 255)");
    expect(twosComplementLine(5n, 8)).toBe("Two's complement (8-bit signed): 5");
  });

  it("keeps the full value when the width narrows and widens again", () => {
    const value = 0x1ff0n;
    expect(formatIn(displayValue(value, 8), "hex")).toBe("f0");
    expect(formatIn(displayValue(value, 16), "hex")).toBe("1ff0");
  });

  it("toggles bits and groups the binary text by eight", () => {
    expect(toggleBit(255n, 8, 7)).toBe(127n);
    expect(toggleBit(-1n, 16, 0)).toBe(0xfffen);
    expect(groupedBinary(5n, 16)).toBe("00000000 00000101");
  });
});
