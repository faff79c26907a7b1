import { describe, expect, it } from "vitest";
import { base64ToBytes, bytesToBase64 } from "./base64";

const every = Uint8Array.from({ length: 256 }, (_, i) => i);
const large = Uint8Array.from({ length: 100_003 }, (_, i) => (i * 7919 + (i >> 5)) & 0xff);

describe("base64 both ways", () => {
  it.each([
    ["empty", new Uint8Array(0)],
    ["one byte (two pad characters)", Uint8Array.of(0xff)],
    ["two bytes (one pad character)", Uint8Array.of(0x00, 0x80)],
    ["three bytes (no padding)", Uint8Array.of(1, 2, 3)],
    ["every byte value", every],
    ["more than one slice of the encoder", large],
  ])("%s", (_, bytes) => {
    const text = bytesToBase64(bytes);
    expect(text).toBe(Buffer.from(bytes).toString("base64"));
    expect(Array.from(base64ToBytes(text, undefined))).toEqual(Array.from(bytes));
  });

  it("uses the engine's own decoder where there is one", () => {
    const seen: string[] = [];
    const decoded = base64ToBytes("AQID", (text) => (seen.push(text), Uint8Array.of(9)));
    expect(seen).toEqual(["AQID"]);
    expect(Array.from(decoded)).toEqual([9]);
  });

  it("refuses text that is not base64", () => expect(() => base64ToBytes("a!b", undefined)).toThrow());
});
