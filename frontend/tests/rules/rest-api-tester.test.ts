// @vitest-environment node
import { describe, expect, it } from "vitest";
import { bodyPlan, formFields, isHttpUrl, requestHeaders, requestUrl, responseSize, sizeText, statusTone, withoutContentType, type Row } from "@/pages/tools/rules/rest-api-tester";

const row = (key: string, value: string, enabled = true): Row => ({ key, value, enabled });

describe("REST API tester rules", () => {
  it.each<[string, Row[], string]>([
    ["http://h/x", [row("a", "1"), row("b c", "&")], "http://h/x?a=1&b+c=%26"],
    ["http://h/x?z=0", [row("a", "1")], "http://h/x?z=0&a=1"],
    ["http://h/x", [row("a", ""), row("", "1"), row("c", "3", false)], "http://h/x"],
  ])("%s with rows → %s", (url, rows, expected) => {
    expect(requestUrl(url, rows)).toBe(expected);
  });

  it("reads form lines and headers as specified", () => {
    expect(formFields(" a = 1 \na=1=2\nb=\n=x\nplain")).toEqual([
      ["a", "1"],
      ["a", "1"],
    ]);
    expect(requestHeaders([row("A", "1"), row("A", "2"), row("B", "", true), row("C", "3", false)])).toEqual({ A: "2" });
    expect(withoutContentType({ "Content-Type": "x", "content-type": "y", Accept: "z" })).toEqual({ "content-type": "y", Accept: "z" });
  });

  it.each<[string, "json" | "text" | "form", string, ReturnType<typeof bodyPlan>]>([
    ["GET", "json", '{"a":1}', { kind: "none" }],
    ["DELETE", "text", "x", { kind: "none" }],
    ["POST", "json", "", { kind: "none" }],
    ["POST", "json", "{", { kind: "invalid", error: "Invalid JSON in request body" }],
    ["PUT", "json", '{"a":1}', { kind: "text", text: '{"a":1}' }],
    ["PATCH", "text", "hello", { kind: "text", text: "hello" }],
    ["POST", "form", "a=1", { kind: "form", fields: [["a", "1"]] }],
  ])("%s %s body %j", (method, type, body, plan) => {
    expect(bodyPlan(method, type, body)).toEqual(plan);
  });

  it.each<[number, string]>([
    [0, "0 Bytes"],
    [7, "7 Bytes"],
    [512, "512 Bytes"],
    [1024, "1 KB"],
    [1536, "1.5 KB"],
    [1048576 * 2.25, "2.25 MB"],
  ])("size %i is %s", (size, text) => {
    expect(sizeText(size)).toBe(text);
  });

  it("counts the compact JSON text and tints statuses", () => {
    expect(responseSize("hello")).toBe(7);
    expect(responseSize({ a: 1 })).toBe(7);
    expect([200, 299, 301, 404, 500, 101].map(statusTone)).toEqual(["success", "success", "warning", "error", "error", "info"]);
  });
});

describe("request addresses", () => {
  it.each([
    ["https://example.test/a?b=1", true],
    ["http://127.0.0.1:8080/", true],
    ["  HTTPS://Example.test  ", true],
    ["not a url", false],
    ["/relative/path", false],
    ["example.test/a", false],
    ["ftp://example.test/", false],
    ["file:///etc/passwd", false],
    ["javascript:alert(1)", false],
    ["http://", false],
    ["", false],
  ])("%j may be sent: %s", (url, expected) => {
    expect(isHttpUrl(url)).toBe(expected);
  });
});
