// @vitest-environment node
import { describe, expect, it } from "vitest";
import { analyze, copiedHeaders, rateHeaders, rawHeaderLines, targetUrl } from "@/pages/tools/rules/security-headers";

const good = {
  "strict-transport-security": "max-age=63072000; includeSubDomains; preload",
  "content-security-policy": "default-src 'self'",
  "x-content-type-options": "nosniff",
  "x-frame-options": "DENY",
  "referrer-policy": "no-referrer",
  "permissions-policy": "camera=()",
};

const statusOf = (headers: Record<string, string>, name: string) => rateHeaders(headers).find((h) => h.name === name)!;

describe("security header rules", () => {
  it.each<[string, Record<string, string>, number, string, [number, number, number]]>([
    ["all recommended", good, 100, "A+", [6, 0, 0]],
    ["none", {}, 7, "F", [0, 6, 0]],
    ["recommended plus legacy XSS", { ...good, "x-xss-protection": "1; mode=block" }, 98, "A+", [6, 0, 1]],
    ["CSP with frame-ancestors, no XFO", { ...good, "content-security-policy": "frame-ancestors 'none'", "x-frame-options": "" }, 86, "A", [5, 0, 0]],
  ])("%s scores %i (%s)", (_, headers, score, grade, [present, missing, warnings]) => {
    const result = analyze({ url: "https://x.test/", status: 200, headers });
    expect([result.score, result.grade]).toEqual([score, grade]);
    expect([result.present, result.missing, result.warnings]).toEqual([present, missing, warnings]);
  });

  it.each<[string, Record<string, string>, string, string | undefined]>([
    ["Strict-Transport-Security", { "strict-transport-security": "max-age=31536000" }, "warning", "max-age=31536000"],
    ["Strict-Transport-Security", { "strict-transport-security": "max-age=31536000; includesubdomains" }, "warning", undefined],
    ["Strict-Transport-Security", { "strict-transport-security": "max-age=31535999; includeSubDomains" }, "warning", undefined],
    ["Content-Security-Policy", { "content-security-policy": "script-src 'unsafe-eval'" }, "warning", undefined],
    ["X-Content-Type-Options", { "x-content-type-options": "NoSniff" }, "present", undefined],
    ["X-Frame-Options", { "x-frame-options": "ALLOW-FROM x" }, "warning", undefined],
    ["X-Frame-Options", { "content-security-policy": "frame-ancestors 'self'" }, "info", "Covered by CSP frame-ancestors"],
    ["Referrer-Policy", { "referrer-policy": "no-referrer, strict-origin" }, "warning", undefined],
    ["Permissions-Policy", { "feature-policy": "camera 'none'" }, "present", "camera 'none'"],
    ["Permissions-Policy", {}, "missing", undefined],
    ["X-XSS-Protection", {}, "info", "Not present (good - use CSP instead)"],
    ["Expect-CT", { "expect-ct": "max-age=0" }, "warning", "max-age=0"],
  ])("%s with %j is %s", (name, headers, status, value) => {
    const rated = statusOf(headers, name);
    expect(rated.status).toBe(status);
    if (value !== undefined) expect(rated.value).toBe(value);
  });

  it.each<[string, { url: string } | { error: string }]>([
    ["", { error: "Please enter a URL" }],
    ["   ", { error: "Please enter a URL" }],
    ["example.com", { url: "https://example.com" }],
    [" http://127.0.0.1:8/x ", { url: "http://127.0.0.1:8/x" }],
    ["ftp://files.example.com", { url: "ftp://files.example.com" }],
    ["exa mple", { error: "Please enter a valid URL" }],
  ])("address %j", (text, expected) => {
    expect(targetUrl(text)).toEqual(expected);
  });

  it("lists raw headers with and without the final line feed", () => {
    expect(rawHeaderLines({ a: "1", b: "2" })).toBe("a: 1\nb: 2\n");
    expect(copiedHeaders({ a: "1", b: "2" })).toBe("a: 1\nb: 2");
  });
});
