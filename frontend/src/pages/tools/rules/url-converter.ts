// Rules of the URL converter page: component and full-URL percent-encoding and decoding, and the
// two samples.

export type Mode = "encode" | "decode";
export type Flavour = "component" | "full";

export const ERROR_TEXT = "Error: Invalid input for decoding";
export const ENCODE_SAMPLE = "https://example.com/search?q=hello world&lang=en&special=café+münich";
export const DECODE_SAMPLE =
  "https%3A//example.com/search%3Fq%3Dhello%2520world%26lang%3Den%26special%3Dcaf%25C3%25A9%2Bm%25C3%25BCnich";

export function convert(mode: Mode, flavour: Flavour, input: string): string {
  if (input.trim() === "") return "";
  try {
    if (mode === "encode") return flavour === "component" ? encodeURIComponent(input) : encodeURI(input);
    return flavour === "component" ? decodeURIComponent(input) : decodeURI(input);
  } catch {
    return ERROR_TEXT;
  }
}
