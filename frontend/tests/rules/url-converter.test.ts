// @vitest-environment node
import { describe, expect, it } from "vitest";
import { DECODE_SAMPLE, ENCODE_SAMPLE, ERROR_TEXT, convert } from "@/pages/tools/rules/url-converter";

describe("URL converter rules", () => {
  it.each<[Parameters<typeof convert>[0], Parameters<typeof convert>[1], string, string]>([
    ["encode", "component", ENCODE_SAMPLE, "https%3A%2F%2Fexample.com%2Fsearch%3Fq%3Dhello%20world%26lang%3Den%26special%3Dcaf%C3%A9%2Bm%C3%BCnich"],
    ["encode", "full", ENCODE_SAMPLE, "https://example.com/search?q=hello%20world&lang=en&special=caf%C3%A9+m%C3%BCnich"],
    ["decode", "component", DECODE_SAMPLE, "https://example.com/search?q=hello%20world&lang=en&special=caf%C3%A9+m%C3%BCnich"],
    ["decode", "component", "%E0%A4%A", ERROR_TEXT],
    ["decode", "full", "a%2Fb", "a%2Fb"],
    ["decode", "component", "a%2Fb", "a/b"],
    ["encode", "component", "   ", ""],
    ["encode", "component", "\uD800", ERROR_TEXT],
  ])("%s %s of %j", (mode, flavour, input, output) => {
    expect(convert(mode, flavour, input)).toBe(output);
  });
});
