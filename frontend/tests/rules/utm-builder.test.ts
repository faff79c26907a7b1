// @vitest-environment node
import { describe, expect, it } from "vitest";
import {
  buildLink,
  bulkCount,
  bulkRows,
  capMessage,
  channelGroup,
  checkLink,
  completeDestination,
  exportRows,
  linkParts,
  normalizeValue,
  parseLink,
  readOptions,
  readStore,
  recordLink,
  searchHistory,
  shownChecks,
  type BulkForm,
  type UtmParams,
} from "@/pages/tools/rules/utm-builder";

describe("normalising values", () => {
  it.each([
    ["  Spring   Sale ", { lowercase: true, spaceReplacement: "_" as const }, "spring_sale"],
    ["  Spring   Sale ", { lowercase: true, spaceReplacement: "-" as const }, "spring-sale"],
    ["  Spring   Sale ", { lowercase: false, spaceReplacement: "none" as const }, "Spring Sale"],
    ["a\tb\nc", { lowercase: true, spaceReplacement: "_" as const }, "a_b_c"],
  ])("%j with %j", (value, options, expected) => {
    expect(normalizeValue(value, options)).toBe(expected);
  });
});

describe("completing destinations", () => {
  it.each([
    ["example.com/landing", "https://example.com/landing"],
    ["  ftp://files.example.com/a ", "ftp://files.example.com/a"],
    ["localhost:3000/page", "localhost:3000/page"],
    ["HTTP://X.example", "HTTP://X.example"],
    ["   ", ""],
  ])("%j", (text, expected) => expect(completeDestination(text)).toBe(expected));
});

describe("building links", () => {
  const base = "https://example.com/p?a=1&utm_source=old&b=2#top";
  it.each<[string, string, UtmParams, string, string?]>([
    ["given source replaces the old one", base, { utm_source: "new" }, "https://example.com/p?a=1&b=2&utm_source=new#top"],
    ["present but empty removes it", base, { utm_source: "" }, "https://example.com/p?a=1&b=2#top"],
    ["absent keeps the raw value in key order", base, { utm_medium: "email" }, "https://example.com/p?a=1&b=2&utm_source=old&utm_medium=email#top"],
    ["values encoded", "example.com", { utm_campaign: "a&b" }, "https://example.com/?utm_campaign=a%26b"],
    ["key order of the table", "https://x.example/", { utm_content: "c", utm_source: "s", utm_id: "i", utm_medium: "m" }, "https://x.example/?utm_source=s&utm_medium=m&utm_content=c&utm_id=i"],
    ["spaces kept as %20", "https://x.example/", { utm_campaign: "two words" }, "https://x.example/?utm_campaign=two%20words", "none"],
    ["fragment last", "https://x.example/#utm_source=x", { utm_source: "y" }, "https://x.example/?utm_source=y#utm_source=x"],
    ["empty destination", "  ", { utm_source: "y" }, ""],
    ["no host", "localhost:3000/page", { utm_source: "y" }, ""],
    ["ftp keeps its origin", "ftp://files.example.com/a", { utm_source: "s" }, "ftp://files.example.com/a?utm_source=s"],
    // Schemes without an origin keep their scheme and host instead of "null".
    ["custom scheme keeps scheme and host", "myapp://open.example/item?x=1", { utm_source: "s" }, "myapp://open.example/item?x=1&utm_source=s"],
    ["custom scheme with a port", "git+ssh://host.example:2222/repo", { utm_medium: "m" }, "git+ssh://host.example:2222/repo?utm_medium=m"],
  ])("%s", (_name, destination, params, expected, spaces) => {
    const built = buildLink(destination, params, { lowercase: true, spaceReplacement: (spaces as "none") ?? "_" });
    expect(built.url).toBe(expected);
    expect(built.url).not.toContain("null");
  });

  it("reports an unusable destination", () => {
    expect(buildLink("localhost:3000/page", {})).toEqual({ url: "", error: "Invalid destination URL" });
    expect(buildLink("http://", {})).toEqual({ url: "", error: "Invalid destination URL" });
    expect(buildLink("", {})).toEqual({ url: "" });
  });
});

describe("reading links", () => {
  it.each([
    [
      "example.com/p?utm_source=Google&x=1&utm_campaign=spring+sale&utm_source=bing#f",
      { base: "https://example.com/p?x=1#f", params: { utm_source: "bing", utm_campaign: "spring sale" }, others: [["x", "1"]] },
    ],
    ["myapp://h.example/a?utm_id=%E2%82%AC", { base: "myapp://h.example/a", params: { utm_id: "€" }, others: [] }],
    ["https://x.example/?bad=%E0%A4%A", { base: "https://x.example/?bad=%E0%A4%A", params: {}, others: [["bad", "%E0%A4%A"]] }],
  ])("%s", (text, expected) => expect(parseLink(text)).toEqual(expected));

  it.each(["", "localhost:3000", "http://"])("no result for %j", (text) => expect(parseLink(text)).toBeNull());
});

describe("checks", () => {
  const full = { utm_source: "google", utm_medium: "cpc", utm_campaign: "spring" };
  it.each<[string, string, UtmParams, string[]]>([
    ["empty destination", " ", full, ["error url Destination URL is required."]],
    ["unparsable destination", "localhost:3000/page", full, ["error url Destination URL is not a valid URL."]],
    [
      "ftp, fragment, replaced keys, localhost",
      "ftp://localhost/x?utm_source=a&utm_medium=b&utm_source=c#utm_term=x",
      full,
      [
        'warning url Scheme "ftp:" is unusual — analytics tools expect http(s).',
        "warning url UTM parameters inside the #fragment are never sent to the server or analytics.",
        "info url Destination already had utm_source, utm_medium, utm_source — replaced with your values.",
        "info url Destination points at localhost.",
      ],
    ],
    ["scheme added", "example.com", full, ['info url No scheme given — "https://" was added.']],
    [
      "required, uppercase, whitespace, reserved, unknown medium",
      "https://example.com",
      { utm_source: "Google Ads", utm_medium: "  ", utm_campaign: "a&b" },
      [
        "error utm_medium utm_medium is required.",
        'warning utm_source utm_source contains uppercase — GA4 is case-sensitive ("Email" ≠ "email").',
        'warning utm_source utm_source contains whitespace — use "_" or "-" instead.',
        "warning utm_campaign utm_campaign contains URL-reserved characters (? & # =); they will be percent-encoded.",
      ],
    ],
    ["unknown medium", "https://example.com", { ...full, utm_medium: " Newsletter " }, [
      'warning utm_medium utm_medium contains uppercase — GA4 is case-sensitive ("Email" ≠ "email").',
      'info utm_medium "newsletter" is not a GA4 channel-group medium — traffic may land in "Unassigned".',
    ]],
    ["paid pattern medium is known", "https://example.com", { ...full, utm_medium: "paid_search" }, []],
  ])("%s", (_name, destination, params, expected) => {
    expect(checkLink(destination, params).map((i) => `${i.level} ${i.field} ${i.message}`)).toEqual(expected);
  });
});

describe("channel groups", () => {
  it.each([
    ["google", "cpc", "", "Paid Search"],
    ["instagram", "social", "", "Organic Social"],
    ["instagram.com", "", "", "Organic Social"],
    ["m.facebook", "paid_social", "", "Paid Social"],
    ["m.facebook.com", "paid_social", "", "Paid Other"],
    ["somewhere", "cpm", "", "Display"],
    ["(direct)", "(none)", "", "Direct"],
    ["", "", "", "Unassigned"],
    ["news", "email", "summer-shop", "Organic Shopping"],
    ["news", "email", "workshop", "Email"],
    ["amazon", "ppc", "", "Paid Shopping"],
    ["youtube", "cpv", "", "Paid Video"],
    ["x", "retargeting", "cross-network", "Cross-network"],
    ["partner", "affiliate", "", "Affiliates"],
    ["firebase", "", "", "Mobile Push Notifications"],
    ["sms", "", "", "SMS"],
    ["bing", "", "", "Organic Search"],
    ["blog", "referral", "", "Referral"],
    ["vimeo", "", "", "Organic Video"],
    ["podcast", "audio", "", "Audio"],
    ["other", "banner-x", "", "Unassigned"],
  ])("%s / %s / %s", (source, medium, campaign, group) => expect(channelGroup(source, medium, campaign)).toBe(group));
});

describe("bulk", () => {
  const form: BulkForm = { destination: "example.com", campaign: "Launch", sources: "s1, s2\ns3,s1", mediums: "m1\n\nm2", contents: "", terms: "" };
  it("nests sources outermost", () => {
    const rows = bulkRows(form);
    expect(Array.isArray(rows)).toBe(true);
    if (!Array.isArray(rows)) return;
    expect(rows.map((r) => `${r.params.utm_source}/${r.params.utm_medium}`)).toEqual(["s1/m1", "s1/m2", "s2/m1", "s2/m2", "s3/m1", "s3/m2"]);
    expect(rows[0]).toEqual({ params: { utm_source: "s1", utm_medium: "m1", utm_campaign: "launch" }, url: "https://example.com/?utm_source=s1&utm_medium=m1&utm_campaign=launch" });
  });
  it.each([
    [Array.from({ length: 50 }, (_, i) => `s${i}`).join(","), Array.from({ length: 40 }, (_, i) => `m${i}`).join(","), 2000, false],
    [Array.from({ length: 50 }, (_, i) => `s${i}`).join(","), Array.from({ length: 41 }, (_, i) => `m${i}`).join(","), 2050, true],
  ])("cap at 2000", (sources, mediums, count, capped) => {
    const big = { ...form, sources, mediums };
    expect(bulkCount(big)).toBe(count);
    expect(Array.isArray(bulkRows(big))).toBe(!capped);
  });
  it("cap message", () => expect(capMessage(2050)).toBe("That's 2050 links — bulk generation is capped at 2000. Narrow your lists."));
  it("rows with a bad destination carry the error", () => {
    const rows = bulkRows({ ...form, destination: "localhost:1/x", sources: "a", mediums: "b" });
    expect(rows).toEqual([{ params: { utm_source: "a", utm_medium: "b", utm_campaign: "launch" }, url: "", error: "Invalid destination URL" }]);
  });
});

describe("export", () => {
  const rows = [
    { params: { utm_source: "a,b", utm_medium: 'say "hi"', utm_campaign: "c" }, url: "https://x/?q" },
    { params: { utm_source: "tab\there" }, url: "bad", error: "Invalid destination URL" },
  ];
  it.each([
    [",", 'url,utm_source,utm_medium,utm_campaign,utm_term,utm_content\nhttps://x/?q,"a,b","say ""hi""",c,,\n,tab\there,,,,'],
    ["\t", 'url\tutm_source\tutm_medium\tutm_campaign\tutm_term\tutm_content\nhttps://x/?q\ta,b\t"say ""hi"""\tc\t\t\n\t"tab\there"\t\t\t\t'],
  ] as const)("delimited by %j", (delimiter, expected) => expect(exportRows(rows, delimiter)).toBe(expected));
});

describe("link parts", () => {
  it.each([
    ["https://x/p?a=1&b=2#f", { base: "https://x/p", pieces: ["a=1", "b=2"], fragment: "#f" }],
    ["https://x/p", { base: "https://x/p", pieces: [], fragment: "" }],
  ])("%s", (link, parts) => expect(linkParts(link)).toEqual(parts));
});

describe("stored state", () => {
  it.each([null, "not json", "[1]", '"text"'])("unreadable store %j reads empty", (text) => {
    expect(readStore(text)).toEqual({ history: [], templates: [] });
  });
  it("drops invalid entries and keeps only utm_ strings", () => {
    const text = JSON.stringify({
      history: [
        { id: "1", url: "https://a/", baseUrl: 3, params: { utm_source: "s", other: "x", utm_medium: 4 }, createdAt: "now" },
        { id: 2, url: "https://b/" },
        { id: "3", url: "" },
        "not an object",
      ],
      templates: [{ id: "t", name: "Spring", params: null }, { id: "u", name: "" }],
    });
    expect(readStore(text)).toEqual({
      history: [{ id: "1", url: "https://a/", baseUrl: "", params: { utm_source: "s" }, createdAt: 0 }],
      templates: [{ id: "t", name: "Spring", baseUrl: "", params: {} }],
    });
  });
  it("history is cut to 100", () => {
    const history = Array.from({ length: 150 }, (_, i) => ({ id: `${i}`, url: `https://a/${i}` }));
    expect(readStore(JSON.stringify({ history })).history).toHaveLength(100);
  });
  it.each([
    [null, { lowercase: true, spaceReplacement: "_" }],
    ['{"lowercase":false,"spaceReplacement":"none"}', { lowercase: false, spaceReplacement: "none" }],
    ['{"lowercase":"no","spaceReplacement":"+"}', { lowercase: true, spaceReplacement: "_" }],
  ])("options %j", (text, expected) => expect(readOptions(text)).toEqual(expected));
  it("recording a link twice keeps one entry, first", () => {
    const a = { id: "1", url: "https://a/", baseUrl: "", params: {}, createdAt: 1 };
    const b = { id: "2", url: "https://b/", baseUrl: "", params: {}, createdAt: 2 };
    const again = { ...a, id: "3", createdAt: 3 };
    expect(recordLink(recordLink([a], b), again)).toEqual([again, b]);
  });
  it("search matches links and values", () => {
    const history = [
      { id: "1", url: "https://a/?utm_source=x", baseUrl: "", params: { utm_campaign: "Spring" }, createdAt: 1 },
      { id: "2", url: "https://b/", baseUrl: "", params: {}, createdAt: 2 },
    ];
    expect(searchHistory(history, " spring ").map((e) => e.id)).toEqual(["1"]);
    expect(searchHistory(history, "HTTPS://B").map((e) => e.id)).toEqual(["2"]);
    expect(searchHistory(history, "  ")).toHaveLength(2);
  });
  it("checks mended by the options are left out", () => {
    const items = checkLink("https://a.example", { utm_source: "Two Words", utm_medium: "cpc", utm_campaign: "c" });
    expect(shownChecks(items, { lowercase: true, spaceReplacement: "_" })).toEqual([]);
    expect(shownChecks(items, { lowercase: false, spaceReplacement: "none" })).toHaveLength(2);
  });
});
