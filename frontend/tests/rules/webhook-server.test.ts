// @vitest-environment node
import { describe, expect, it } from "vitest";
import {
  bodySize,
  displayBody,
  isJsonBody,
  methodTone,
  readPort,
  summarize,
  targetText,
  withArrival,
  type HttpRequest,
} from "@/pages/tools/rules/webhook-server";

function request(over: Partial<HttpRequest>): HttpRequest {
  return {
    id: "id",
    timestamp: "2026-01-02T03:04:05.678Z",
    method: "POST",
    path: "/hook",
    query: null,
    headers: {},
    body: "",
    content_type: null,
    remote_addr: "127.0.0.1:5000",
    ...over,
  };
}

describe("webhook server page rules", () => {
  it.each<[unknown, number]>([
    ["9000", 9000],
    ["", 8080],
    ["0", 8080],
    ["-12", -12],
    ["+77abc", 77],
    ["70000", 70000],
    ["abc", 8080],
    [undefined, 8080],
    [3000, 3000],
  ])("port text %j reads as %i", (text, port) => {
    expect(readPort(text)).toBe(port);
  });

  it.each<[Partial<HttpRequest>, boolean, string]>([
    [{ body: "" }, false, "(empty body)"],
    [{ body: "", content_type: "application/json" }, true, "(empty body)"],
    [{ body: '{"a":1}', content_type: "text/plain" }, true, '{\n  "a": 1\n}'],
    [{ body: "not json", content_type: "Application/JSON; charset=utf-8" }, true, "not json"],
    [{ body: "  " }, false, "  "],
    [{ body: "[1, 2]" }, true, "[\n  1,\n  2\n]"],
    [{ body: "plain" }, false, "plain"],
    [{ body: '{"id":12345678901234567890,"p":0.1000,"e":1E+2,"s":"\\u2028"}' }, true, '{\n  "id": 12345678901234567890,\n  "p": 0.1000,\n  "e": 1E+2,\n  "s": "\\u2028"\n}'],
  ])("body %j: JSON %s, shown as %j", (over, json, shown) => {
    expect(isJsonBody(request(over))).toBe(json);
    expect(displayBody(request(over))).toBe(shown);
  });

  it("sizes bodies in UTF-8 bytes and tints methods", () => {
    expect(bodySize("café")).toBe(5);
    expect(bodySize("\uFFFD")).toBe(3);
    expect(["GET", "POST", "PUT", "DELETE", "PATCH", "get"].map(methodTone)).toEqual([
      "info",
      "success",
      "warning",
      "error",
      "neutral",
      "neutral",
    ]);
    expect(targetText(request({ query: "a=1&b=%20" }))).toBe("/hook?a=1&b=%20");
    expect(targetText(request({ query: null }))).toBe("/hook");
  });

  it("keeps the newest hundred with the arrival first", () => {
    let list: HttpRequest[] = [];
    for (let i = 1; i <= 101; i++) list = withArrival(list, request({ id: String(i) }));
    expect(list).toHaveLength(100);
    expect(list[0].id).toBe("101");
    expect(list[99].id).toBe("2");
  });

  it.each<[string, number]>([
    ["", 0],
    ["café", 5],
    ['{"a":1}', 7],
  ])("keeps a listed request without its body %j, sized %i bytes", (body, size) => {
    const summary = summarize(request({ body, content_type: "text/plain" }));
    expect("body" in summary).toBe(false);
    expect(summary.body_size).toBe(size);
    expect(summary.content_type).toBe("text/plain");
    expect(summary.path).toBe("/hook");
  });
});
