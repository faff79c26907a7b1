// @vitest-environment node
import { describe, expect, it } from "vitest";
import { base64ToBytes, bytesToBase64, nativeDecoder } from "./base64";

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

  // Node has neither of the engine's decoders: this one behaves as the standard says, decoding
  // until its target is full.
  function setFromBase64(this: Uint8Array, text: string) {
    const decoded = Buffer.from(text, "base64");
    if (!/^[A-Za-z0-9+/]*={0,2}$/.test(text)) throw new SyntaxError("bad character");
    const written = Math.min(decoded.length, this.length);
    this.set(decoded.subarray(0, written));
    return { read: written === decoded.length ? text.length : Math.floor(written / 3) * 4, written };
  }

  it.each([0, 1, 2, 3, 4, 5, 255, 256, 4096, 100_003])("decodes %i bytes into a buffer of the largest size", (length) => {
    const bytes = large.subarray(0, length);
    const decode = nativeDecoder(setFromBase64, undefined)!;
    expect(Array.from(decode(bytesToBase64(bytes)))).toEqual(Array.from(bytes));
    // Without padding the text decodes all the same.
    expect(Array.from(decode(bytesToBase64(bytes).replace(/=+$/, "")))).toEqual(Array.from(bytes));
  });

  it("refuses text the engine's decoder stops short in or throws on", () => {
    expect(() => nativeDecoder(setFromBase64, undefined)!("a!bc")).toThrow();
    const stopsShort = function (this: Uint8Array) {
      return { read: 4, written: 3 };
    };
    expect(() => nativeDecoder(stopsShort, undefined)!("AAAAAAAA")).toThrow("The text is not base64");
  });

  it("uses the engine's own decoder where there is one", () => {
    const seen: string[] = [];
    const decoded = base64ToBytes("AQID", (text) => (seen.push(text), Uint8Array.of(9)));
    expect(seen).toEqual(["AQID"]);
    expect(Array.from(decoded)).toEqual([9]);
  });

  it("refuses text that is not base64", () => expect(() => base64ToBytes("a!b", undefined)).toThrow());
});
