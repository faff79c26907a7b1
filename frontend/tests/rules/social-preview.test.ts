// @vitest-environment node
import { describe, expect, it } from "vitest";
import { buildChecks, buildModel, cut, imageSummary, platformNote, shortDomain, type MetaTag, type SocialMeta } from "@/pages/tools/rules/social-preview";

function meta(tags: Array<[string, string]>, extra: Partial<SocialMeta> = {}): SocialMeta {
  return {
    finalUrl: "https://www.example.com/blog/post",
    status: 200,
    contentType: "text/html",
    htmlTitle: "",
    favicon: "https://www.example.com/favicon.ico",
    canonical: null,
    tags: tags.map(([key, content]): MetaTag => ({ attr: key.includes(":") ? "property" : "name", key, content })),
    ...extra,
  };
}

const complete: Array<[string, string]> = [
  ["og:title", "A title"],
  ["og:description", "A description long enough to pass the fifty character minimum."],
  ["og:image", "https://cdn.example.com/card.png"],
  ["og:image:alt", "alt"],
  ["og:url", "https://www.example.com/blog/post"],
  ["og:type", "article"],
  ["og:site_name", "Example"],
  ["twitter:card", "summary_large_image"],
  ["theme-color", "#123456"],
];

function detail(checks: ReturnType<typeof buildChecks>, id: string): string[] {
  return checks.filter((c) => c.id === id).map((c) => `${c.status} ${c.detail}`);
}

describe("preview model", () => {
  it("falls back in order and resolves images", () => {
    const model = buildModel(meta([["OG:IMAGE", "/img/a.png"], ["og:image", "/second.png"], ["twitter:title", "TT"], ["og:title", ""]], { htmlTitle: "Page" }));
    expect(model.ogImage).toBe("https://www.example.com/img/a.png");
    expect(model.image).toBe(model.ogImage);
    expect(model.ogTitle).toBeUndefined();
    expect(model.title).toBe("TT");
    expect(model.domain).toBe("example.com");
    expect(model.siteName).toBe("example.com");
  });
  it.each([
    [[], "", "example.com"],
    [[], "Page", "Page"],
    [[["og:title", "OG"]], "Page", "OG"],
  ] as Array<[Array<[string, string]>, string, string]>)("title %#", (tags, htmlTitle, title) => {
    expect(buildModel(meta(tags, { htmlTitle })).title).toBe(title);
  });
  it("a relative og:url is the domain as written", () => {
    expect(buildModel(meta([["og:url", "/post"]])).domain).toBe("/post");
    expect(buildModel(meta([["og:url", "https://other.example/x"]])).domain).toBe("other.example");
  });
  it("secure url first, twitter image second", () => {
    const model = buildModel(meta([["og:image", "http://a/x.png"], ["og:image:secure_url", "https://a/x.png"], ["twitter:image:src", "/t.png"]]));
    expect(model.ogImage).toBe("https://a/x.png");
    expect(model.twitterImage).toBe("https://www.example.com/t.png");
  });
});

describe("cutting texts", () => {
  it.each([
    ["short", 10, "short"],
    ["exactly ten", 11, "exactly ten"],
    ["word word word", 6, "word…"],
    ["ééééé", 3, "éé…"],
  ])("%j to %i", (text, n, expected) => expect(cut(text, n)).toBe(expected));
  it.each([["https://www.a.example/x", "a.example"], ["not a url", "not a url"]])("short domain %s", (text, out) => expect(shortDomain(text)).toBe(out));
});

describe("checks", () => {
  it("a page with only a title", () => {
    const checks = buildChecks(buildModel(meta([], { htmlTitle: "Only a title" })), null);
    expect(detail(checks, "og-title")).toEqual(["warn Missing — platforms will fall back to the <title> tag."]);
    expect(detail(checks, "og-description")).toEqual(["fail Missing. Most platforms will render no summary text."]);
    expect(detail(checks, "og-image")).toEqual(["fail Missing. Links unfurl as bare text on every platform."]);
    expect(checks.map((c) => c.status)).toEqual([...checks.map((c) => c.status)].sort((a, b) => ["fail", "warn", "info", "pass"].indexOf(a) - ["fail", "warn", "info", "pass"].indexOf(b)));
    expect(checks.some((c) => c.id === "og-image-alt")).toBe(false);
  });
  it.each([
    ["x".repeat(71), "warn Present but long (71 chars) — most platforms truncate around 60–70."],
    ["x".repeat(70), "pass Present (70 chars)."],
  ])("og:title length %#", (title, expected) => {
    expect(detail(buildChecks(buildModel(meta([["og:title", title]])), null), "og-title")).toEqual([expected]);
  });
  it("description equal to the title", () => {
    const checks = buildChecks(buildModel(meta([["og:title", "Same"], ["og:description", "Same"]])), null);
    expect(detail(checks, "description-duplicate")).toEqual(["warn Description duplicates the title — wasted preview space."]);
  });
  it.each([
    [{ width: 1200, height: 630, contentType: "image/png", bytes: 100 * 1024 }, ["pass 1200×630 — meets the recommended 1200×630."], [], ["pass 100KB."]],
    [{ width: 1000, height: 1000, contentType: "image/png", bytes: 2 * 1024 * 1024 }, ["pass 1000×1000 — acceptable; 1200×630 is the sweet spot."], ["warn 1.00:1 — large cards crop to ~1.91:1, expect awkward cropping."], ["pass 2.0MB — fine, though under 1MB unfurls faster."]],
    [{ width: null, height: null, contentType: "image/svg+xml", bytes: 300 * 1024 }, ["info Could not decode dimensions (SVG or unusual format) — some crawlers will also fail."], [], ["pass 300KB."]],
    [{ width: null, height: null, contentType: "image/png", bytes: 25 * 1024 * 1024 }, ["info Could not decode dimensions (SVG or unusual format) — some crawlers will also fail."], [], ["fail 25.0MB — over Facebook's 8MB limit (X allows 5MB)."]],
    [{ width: 150, height: 150, contentType: "image/png", bytes: 6 * 1024 * 1024 }, ["fail 150×150 — below the 200×200 minimum; Facebook and X will drop it."], ["warn 1.00:1 — large cards crop to ~1.91:1, expect awkward cropping."], ["warn 6.0MB — over X's 5MB limit."]],
    [{ width: 500, height: 300, contentType: "image/png", bytes: 10 }, ["warn 500×300 — large-card layouts want at least 600×315; 1200×630 is ideal."], [], ["pass 0KB."]],
  ])("image probe %#", (probe, size, ratio, weight) => {
    const checks = buildChecks(buildModel(meta(complete)), probe);
    expect(detail(checks, "image-size")).toEqual(size);
    expect(detail(checks, "image-ratio")).toEqual(ratio);
    expect(detail(checks, "image-weight")).toEqual(weight);
  });
  it.each([
    [[["twitter:card", "gallery"]], "twitter-card", 'fail "gallery" is not a valid card type.'],
    [[["twitter:card", "summary"]], "twitter-card", 'pass Present ("summary").'],
    [[], "twitter-card", 'warn Missing — X may render a small summary card instead of the large image card. Add "summary_large_image".'],
    [[["og:url", "/post"]], "og-url", "warn Present but relative — the spec requires an absolute URL."],
    [[["og:url", "https://a.example/"]], "og-url", "pass Present."],
    [[["og:url", "mailto:a@b"]], "og-url", "fail Present but not a valid URL."],
    [[["og:image", "http://a.example/i.png"]], "og-image", "warn Served over http:// — several platforms refuse non-HTTPS images."],
    [[["og:type", "article"]], "og-type", 'pass Present ("article").'],
    [[], "canonical", 'info No <link rel="canonical"> — recommended for SEO and share deduplication.'],
    [[["theme-color", "#fff"]], "theme-color", "pass Present (#fff)."],
  ] as Array<[Array<[string, string]>, string, string]>)("%s", (tags, id, expected) => {
    expect(detail(buildChecks(buildModel(meta(tags)), null), id)).toEqual([expected]);
  });
  it.each([
    ["data:image/svg+xml;base64,AAAA", "warn No favicon found — Slack and Google previews show it next to the site name."],
    ["https://a.example/f.ico", "pass Present."],
  ])("favicon %#", (favicon, expected) => {
    expect(detail(buildChecks(buildModel(meta([], { favicon })), null), "favicon")).toEqual([expected]);
  });
  it("error status first", () => {
    const checks = buildChecks(buildModel(meta(complete, { status: 404 })), null);
    expect(checks[0]).toEqual({ id: "http-status", status: "fail", label: "HTTP status", detail: "The URL returned HTTP 404 — crawlers will not index it." });
  });
});

describe("notes and summaries", () => {
  it.each([
    ["x", [["twitter:card", "summary"]], "twitter:card summary"],
    ["x", [], "no twitter:card — og fallback"],
    ["discord", [["theme-color", "#f00"]], "accent #f00"],
    ["discord", [], undefined],
    ["slack", [["theme-color", "#f00"]], undefined],
  ] as const)("%s %#", (id, tags, note) => expect(platformNote(id, buildModel(meta(tags as unknown as Array<[string, string]>)))).toBe(note));
  it("image summary", () => {
    expect(imageSummary({ width: 1200, height: 630, contentType: "image/png", bytes: 2048 })).toBe("1200×630 · 2KB · image/png");
    expect(imageSummary({ width: null, height: null, contentType: "image/png", bytes: 2048 })).toBeUndefined();
  });
});
