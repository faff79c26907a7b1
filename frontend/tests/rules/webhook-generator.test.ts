// @vitest-environment node
import { describe, expect, it } from "vitest";
import {
  INITIAL_HEADERS,
  TEMPLATES,
  headersToSend,
  mergeTemplateHeaders,
  randomToken,
  reformat,
  resultOf,
  sendFailureText,
  sendRefusal,
  shownPayload,
  templatePayloadText,
  withResult,
  type HeaderRow,
} from "@/pages/tools/rules/webhook-generator";

const template = (key: string) => TEMPLATES.find((t) => t.key === key)!;
const keys = (rows: HeaderRow[]) => rows.map((row) => row.key);

describe("webhook generator rules", () => {
  it("merges template headers: same key replaced, new ones before the last row", () => {
    const slack = mergeTemplateHeaders(INITIAL_HEADERS, template("slack").headers());
    expect(keys(slack)).toEqual(["Content-Type", "User-Agent", ""]);
    const github = mergeTemplateHeaders(INITIAL_HEADERS, template("github").headers());
    expect(keys(github)).toEqual(["Content-Type", "User-Agent", "X-GitHub-Event", "X-GitHub-Delivery", "X-Hub-Signature-256", ""]);
    expect(github[2].enabled).toBe(true);
    // Into an empty list the first becomes the only row; the next goes before it, as the rule says.
    expect(keys(mergeTemplateHeaders([], { A: "1", B: "2" }))).toEqual(["B", "A"]);
    // Letter case counts: "content-type" is another row.
    expect(keys(mergeTemplateHeaders([{ key: "content-type", value: "x", enabled: false }], { "Content-Type": "y" }))).toEqual([
      "Content-Type",
      "content-type",
    ]);
  });

  it("sends only enabled rows with a key and a value, the later of equal keys", () => {
    const rows: HeaderRow[] = [
      { key: "A", value: "1", enabled: true },
      { key: "B", value: "", enabled: true },
      { key: "C", value: "3", enabled: false },
      { key: "", value: "4", enabled: true },
      { key: "A", value: "5", enabled: true },
    ];
    expect(headersToSend(rows)).toEqual({ A: "5" });
    expect(headersToSend(INITIAL_HEADERS)).toEqual({ "Content-Type": "application/json", "User-Agent": "WebhookGenerator/1.0" });
  });

  it.each<[string, string, string | null]>([
    ["", "", "Please enter a webhook URL"],
    ["   ", "{}", "Please enter a webhook URL"],
    ["example.com/hook", "", "Please enter a valid URL"],
    ["http://127.0.0.1:9/x", "{oops", "Invalid JSON payload"],
    ["http://127.0.0.1:9/x", "", null],
    ["http://127.0.0.1:9/x", '{"a":1}', null],
  ])("send of %j with payload %j: %s", (url, own, refusal) => {
    expect(sendRefusal(url, own)).toBe(refusal);
  });

  it("templates are valid JSON made afresh, and a held payload stands", () => {
    for (const t of TEMPLATES) expect(() => JSON.parse(templatePayloadText(t.key))).not.toThrow();
    expect(templatePayloadText("nope")).toBe("{}");
    const github = JSON.parse(templatePayloadText("github"));
    expect(github.commits[0].id).toBe(github.after);
    expect(shownPayload("held", "github")).toBe("held");
    expect(JSON.parse(shownPayload("", "slack")).channel).toBe("#general");
    expect(randomToken(() => 0.123456789)).toMatch(/^[0-9a-z]{1,13}$/);
  });

  it("results carry an error from 400 on and keep the newest five", () => {
    const answer = { status: 404, statusText: "Not Found", responseTime: 3, headers: {}, body: "" };
    expect(resultOf("u", answer).error).toBe("HTTP 404 Not Found");
    expect(resultOf("u", { ...answer, status: 399 }).error).toBeUndefined();
    let list = [resultOf("1", answer)];
    for (let i = 2; i <= 6; i++) list = withResult(list, resultOf(String(i), answer));
    expect(list.map((r) => r.url)).toEqual(["6", "5", "4", "3", "2"]);
  });

  it("formats, minifies and names failures", () => {
    expect(reformat('{"a": [1,2]}', true)).toBe('{\n  "a": [\n    1,\n    2\n  ]\n}');
    expect(reformat('{ "a" : 1 }', false)).toBe('{"a":1}');
    expect(reformat("{", true)).toBeNull();
    // Numbers and escapes stay as written, both ways.
    expect(reformat('{"id": 12345678901234567890, "s": "\\u2028"}', false)).toBe('{"id":12345678901234567890,"s":"\\u2028"}');
    expect(reformat('{"id":12345678901234567890}', true)).toBe('{\n  "id": 12345678901234567890\n}');
    expect(sendFailureText("Request failed: x")).toBe("Request failed: x");
    expect(sendFailureText(new Error("boom"))).toBe("boom");
    expect(sendFailureText(undefined)).toBe("Failed to send webhook");
  });
});
