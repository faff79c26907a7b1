// One integer of any size seen at a chosen width: its display value (two's complement wrap), its
// signed reading, the four bases and the bit grid.
export type Width = 8 | 16 | 32 | 64;
export const WIDTHS: readonly Width[] = [8, 16, 32, 64];

export type BaseField = "hex" | "decimal" | "octal" | "binary";

export const FIELDS: readonly { key: BaseField; label: string; radix: number; prefix: string }[] = [
  { key: "hex", label: "Hex", radix: 16, prefix: "0x" },
  { key: "decimal", label: "Decimal", radix: 10, prefix: "" },
  { key: "octal", label: "Octal", radix: 8, prefix: "0o" },
  { key: "binary", label: "Binary", radix: 2, prefix: "0b" },
];

const DIGITS: Record<BaseField, RegExp> = {
  hex: /^[0-9a-fA-F]+$/,
  decimal: /^-?[0-9]+$/,
  octal: /^[0-7]+$/,
  binary: /^[01]+$/,
};
const LITERAL_PREFIX: Record<BaseField, string> = { hex: "0x", decimal: "", octal: "0o", binary: "0b" };

export function displayValue(value: bigint, width: Width): bigint {
  return BigInt.asUintN(width, value);
}

export function signedValue(value: bigint, width: Width): bigint {
  return BigInt.asIntN(width, value);
}

export function formatIn(value: bigint, field: BaseField): string {
  return value.toString(FIELDS.find((f) => f.key === field)!.radix);
}

/**
 * What typing into a field means: a new value, a blank (value 0) or invalid text. A literal prefix
 * is removed whatever the field, so "0b12" in the hex field reads as hexadecimal 12.
 */
export type FieldInput = { kind: "value"; value: bigint } | { kind: "invalid" };

export function parseField(field: BaseField, text: string): FieldInput {
  const trimmed = text.trim();
  if (trimmed === "") return { kind: "value", value: 0n };
  const body = trimmed.replace(/^0[xbo]/i, "").replace(/[\s_]+/g, "");
  if (!DIGITS[field].test(body)) return { kind: "invalid" };
  const negative = body.startsWith("-");
  const digits = negative ? body.slice(1) : body;
  const prefix = LITERAL_PREFIX[field];
  const magnitude = BigInt(prefix + digits);
  return { kind: "value", value: negative ? -magnitude : magnitude };
}

export function toggleBit(value: bigint, width: Width, bit: number): bigint {
  return displayValue(value, width) ^ (1n << BigInt(bit));
}

export function isBitSet(value: bigint, bit: number): boolean {
  return ((value >> BigInt(bit)) & 1n) === 1n;
}

/** The value in binary, padded to the width, in groups of eight separated by blanks. */
export function groupedBinary(value: bigint, width: Width): string {
  const bits = displayValue(value, width).toString(2).padStart(width, "0");
  return bits.match(/.{8}/g)!.join(" ");
}

export function twosComplementLine(value: bigint, width: Width): string {
  const shown = displayValue(value, width);
  const signed = signedValue(value, width);
  return `Two's complement (${width}-bit signed): ${signed}` + (signed !== shown ? ` (unsigned ${shown})` : "");
}
