// @vitest-environment node
import { describe, expect, it } from "vitest";
import {
  MESSAGES,
  dataUriBase64,
  dataUriExtension,
  decodeText,
  decodeUrlSafe,
  encodeText,
  encodeUrlSafe,
  estimatedFileSize,
  formatFileSize,
  isImageDataUri,
  sizeChange,
  addHistory,
  HISTORY_LIMIT,
} from "@/pages/tools/rules/base64-converter";

// RFC 4648 section 10 test vectors (the empty one is refused by the page as blank input).
const rfc4648: [string, string][] = [
  ["f", "Zg=="],
  ["fo", "Zm8="],
  ["foo", "Zm9v"],
  ["foob", "Zm9vYg=="],
  ["fooba", "Zm9vYmE="],
  ["foobar", "Zm9vYmFy"],
];

describe("text tab", () => {
  it.each(rfc4648)("encodes %s as in RFC 4648", (plain, encoded) => {
    expect(encodeText(plain)).toEqual({ ok: true, value: encoded });
    expect(decodeText(encoded)).toEqual({ ok: true, value: plain });
  });

  it.each([
    ["é", "w6k="],
    ["€ and 😀", "4oKsIGFuZCDwn5iA"],
  ])("encodes %s through its UTF-8 bytes", (plain, encoded) => {
    expect(encodeText(plain)).toEqual({ ok: true, value: encoded });
  });

  it.each([
    ["w6k", { ok: true, value: "é" }],
    ["Zm9v\n YmFy", { ok: true, value: "foobar" }],
    ["w6", { ok: false, error: MESSAGES.decodeFailed }],
    ["Zm9v!", { ok: false, error: MESSAGES.decodeFailed }],
    ["Zg=a", { ok: false, error: MESSAGES.decodeFailed }],
    ["Zg===", { ok: false, error: MESSAGES.decodeFailed }],
    ["Z", { ok: false, error: MESSAGES.decodeFailed }],
    ["   ", { ok: false, error: MESSAGES.decodeBlank }],
  ])("decodes %j forgivingly and strictly as UTF-8", (input, expected) => {
    expect(decodeText(input)).toEqual(expected);
  });

  it("refuses blank text to encode", () => {
    expect(encodeText(" \n")).toEqual({ ok: false, error: MESSAGES.encodeBlank });
  });

  it("writes the size change with one decimal", () => {
    expect(sizeChange("foo", "Zm9v")).toBe("33.3%");
    expect(sizeChange("f", "Zg==")).toBe("300.0%");
  });
});

describe("URL-safe tab", () => {
  // 0xfb 0xff is "+/8=" in standard Base64: every character the URL-safe form replaces.
  it.each([
    [true, "-_8"],
    [false, "+/8="],
  ])("encodes byte characters with url-safe %s", (urlSafe, encoded) => {
    expect(encodeUrlSafe("\xfb\xff", urlSafe)).toEqual({ ok: true, value: encoded });
    expect(decodeUrlSafe(encoded, urlSafe)).toEqual({ ok: true, value: "\xfb\xff" });
  });

  it("fails on a character above U+00FF", () => {
    expect(encodeUrlSafe("snow ☃", true)).toEqual({ ok: false, error: MESSAGES.urlEncodeFailed });
  });

  it.each([
    ["", MESSAGES.decodeBlank],
    ["a", MESSAGES.urlDecodeFailed],
  ])("refuses %j to decode", (input, error) => {
    expect(decodeUrlSafe(input, true)).toEqual({ ok: false, error });
  });
});

describe("file and image helpers", () => {
  it.each([
    [0, "0 Bytes"],
    [1023, "1023 Bytes"],
    [1536, "1.5 KB"],
    [5 * 1024 * 1024, "5 MB"],
    [1234567, "1.18 MB"],
  ])("formats %d bytes as %s", (bytes, text) => {
    expect(formatFileSize(bytes)).toBe(text);
  });

  it("estimates the decoded size from three quarters of the length", () => {
    expect(estimatedFileSize("Zm9vYmFy")).toBe("6 Bytes");
  });

  it.each([
    ["data:image/svg+xml;base64,PHN2Zz4=", true, "svg"],
    ["data:image/jpeg;base64,/9j/4A==", true, "jpg"],
    [" data:image/png;base64,iVBOR w0= ", true, "png"],
    ["data:image/PNG;base64,iVBOR", false, "PNG"],
    ["data:text/plain;base64,aGk=", false, "png"],
    ["data:image/png,abc", false, "png"],
  ])("reads the data URI %s", (uri, valid, extension) => {
    expect(isImageDataUri(uri)).toBe(valid);
    expect(dataUriExtension(uri)).toBe(extension);
  });

  it("saves the text between the first and the second comma", () => {
    expect(dataUriBase64("data:image/png;base64,AAAA,BBBB")).toBe("AAAA");
  });

  it("keeps the newest ten history entries first", () => {
    let history: ReturnType<typeof addHistory> = [];
    for (let i = 0; i < 12; i++) history = addHistory(history, { input: String(i), output: "", operation: "encode", time: "" });
    expect(history).toHaveLength(HISTORY_LIMIT);
    expect(history[0].input).toBe("11");
    expect(history[9].input).toBe("2");
  });
});
