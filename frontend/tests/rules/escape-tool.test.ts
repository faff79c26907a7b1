import { describe, expect, it } from "vitest";
import { escapeText, unescapeText, type EscapeMode } from "@/pages/tools/rules/escape-tool";

describe("escaping schemes", () => {
  it.each<[EscapeMode, string, string]>([
    ["html", `<a href="x">Tom & Jerry's</a>`, "&lt;a href=&quot;x&quot;&gt;Tom &amp; Jerry&#39;s&lt;/a&gt;"],
    ["json", 'say "hi"\n\tbye', 'say \\"hi\\"\\n\\tbye'],
    ["backslash", "a\\nb\nc\r\td", "a\\\\nb\\nc\\r\\td"],
    ["shell", "it's", "'it'\\''s'"],
    ["unicode", "café 😀", "caf\\u00e9 \\ud83d\\ude00"],
  ])("%s escapes as specified", (mode, plain, escaped) => {
    expect(escapeText(mode, plain)).toEqual({ ok: true, value: escaped });
  });

  const samples = ["plain", "it's <b>\"quoted\"</b> & more", "back\\nslash\n\ttab", "über 😀 ☃"];
  it.each<EscapeMode>(["html", "json", "backslash", "shell", "unicode"])("%s unescape undoes escape", (mode) => {
    for (const text of samples) {
      const escaped = escapeText(mode, text);
      expect(escaped.ok && unescapeText(mode, escaped.value)).toEqual({ ok: true, value: text });
    }
  });

  it.each<[EscapeMode, string, string]>([
    ["html", "<p>a &lt; b</p><script>x</script>", "a < bx"],
    ["json", 'already "quoted" and \\"escaped\\"', 'already "quoted" and "escaped"'],
    ["backslash", "\\q stays, \\\\n is a backslash and n", "\\q stays, \\n is a backslash and n"],
    ["shell", "  'a b'  ", "a b"],
    ["unicode", "\\u{1F600} and \\u0041", "😀 and A"],
  ])("%s unescapes %j", (mode, escaped, plain) => {
    expect(unescapeText(mode, escaped)).toEqual({ ok: true, value: plain });
  });

  it.each<[EscapeMode, string]>([
    ["json", "bad \\x escape"],
    ["unicode", "\\u{110000}"],
  ])("%s reports the failure of %j", (mode, text) => {
    const result = unescapeText(mode, text);
    expect(result.ok).toBe(false);
    expect(!result.ok && result.error).not.toBe("");
  });
});
