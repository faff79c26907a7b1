import { describe, expect, it } from "vitest";
import { PARSE_ERROR_MESSAGE, PREVIEW_SANDBOX, SAMPLE_HTML, countText, validateHtml } from "@/pages/tools/rules/html-previewer";

describe("HTML previewer rules", () => {
  it("grants the preview frame no permission at all", () => {
    expect(PREVIEW_SANDBOX).toBe("");
  });

  it.each([
    ["one line", "8 characters • 1 lines"],
    ["one line\n", "9 characters • 2 lines"],
  ])("counts %j", (html, text) => {
    expect(countText(html)).toBe(text);
  });

  it.each([
    ["<div><p>unbalanced", ""],
    ["<blink>unknown</blink>", ""],
    ["<parsererror>bad</parsererror>", PARSE_ERROR_MESSAGE],
    [SAMPLE_HTML, ""],
  ])("validates %j", (html, message) => {
    expect(validateHtml(html)).toBe(message);
  });
});
