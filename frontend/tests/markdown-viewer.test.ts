import { describe, expect, it } from "vitest";
import { clampHeight, heightAfterKey, parseLayout, renderMarkdown, sanitizePreview } from "@/pages/tools/rules/markdown-viewer";

describe("markdown viewer layout", () => {
  it.each([
    [null, { orientation: "columns", editorHeight: 600, previewHeight: 600 }],
    ['{"orientation":"ROWS"}', { orientation: "columns", editorHeight: 600, previewHeight: 600 }],
    ['{"orientation":"rows","editorHeight":50,"previewHeight":5000}', { orientation: "rows", editorHeight: 200, previewHeight: 2000 }],
    ['{"editorHeight":612.6,"previewHeight":"700"}', { orientation: "columns", editorHeight: 613, previewHeight: 600 }],
    ["[1,2]", { orientation: "columns", editorHeight: 600, previewHeight: 600 }],
    ["{not json", { orientation: "columns", editorHeight: 600, previewHeight: 600 }],
    ["null", { orientation: "columns", editorHeight: 600, previewHeight: 600 }],
  ])("reads %j", (raw, layout) => {
    expect(parseLayout(raw)).toEqual(layout);
  });

  it.each([
    [1990, "ArrowDown", 2000],
    [210, "ArrowUp", 200],
    [600, "ArrowDown", 620],
    [600, "Enter", null],
  ])("key on %i: %s", (height, key, next) => {
    expect(heightAfterKey(height, key)).toBe(next);
  });

  it("clamps heights", () => {
    expect(clampHeight(Number.NaN)).toBe(600);
    expect(clampHeight(Number.POSITIVE_INFINITY)).toBe(600);
  });
});

describe("markdown viewer rendering", () => {
  it("turns a single line break into br", () => {
    expect(renderMarkdown("one\ntwo")).toContain("<br>");
  });

  // Each entry must come out without anything that runs script, loads a document or navigates.
  it.each([
    ['<img src="x" onerror="alert(1)">', /onerror/i],
    ['<iframe srcdoc="<script>alert(1)</script>"></iframe>', /iframe|srcdoc/i],
    ['<object data="x.swf"></object>', /object/i],
    ['<embed src="x">', /embed/i],
    ['<meta http-equiv="refresh" content="0;url=https://x">', /meta|refresh/i],
    ['<base href="https://x/">', /base/i],
    ['<form action="https://x"><button>go</button></form>', /form|action/i],
    ['<link rel="stylesheet" href="https://x">', /link/i],
    ["<style>body{display:none}</style>", /style/i],
    ["<script>alert(1)</script>", /script/i],
    ["[click](javascript:alert(1))", /javascript:/i],
    ['<a href="jAvAsCrIpT:alert(1)">x</a>', /javascript:/i],
    ['<svg><script>alert(1)</script></svg>', /script/i],
    ['<math><mtext><table><mglyph><style><img src=x onerror=alert(1)>', /onerror/i],
  ])("sanitises %s", (markdown, forbidden) => {
    const clean = sanitizePreview(renderMarkdown(markdown));
    expect(clean).not.toMatch(forbidden);
  });

  it("keeps ordinary markup", () => {
    const clean = sanitizePreview(renderMarkdown("| a | b |\n|---|---|\n| 1 | 2 |\n\n**bold** `code` [link](https://example.com)"));
    expect(clean).toContain("<table>");
    expect(clean).toContain("<strong>bold</strong>");
    expect(clean).toContain('href="https://example.com"');
  });
});
