// @vitest-environment node
import { describe, expect, it } from "vitest";
import { detectClipboardContent } from "./clipboardDetect";

const b64url = (text: string) => btoa(text).replace(/=+$/, "").replace(/\+/g, "-").replace(/\//g, "_");
const jwt = `${b64url('{"alg":"HS256","typ":"JWT"}')}.${b64url('{"sub":"1234567890","name":"Jo"}')}`;

describe("detectClipboardContent", () => {
  it.each([
    ["data:image/png;base64,iVBORw0KGgo=", "Image data URI", "base64-converter"],
    ["DATA:IMAGE/SVG+XML;BASE64,PHN2Zz4=", "Image data URI", "base64-converter"],
    [`${jwt}.c2lnbmF0dXJl`, "JWT token", "jwt-debugger"],
    [`${jwt}.`, "JWT token", "jwt-debugger"],
    ["-----BEGIN CERTIFICATE-----\nMIIB\n-----END CERTIFICATE-----", "PEM certificate/key", "certificate-inspector"],
    ['  \n {"a": [1, 2]}\n ', "JSON", "json-formatter"],
    ["[1,2,3]", "JSON", "json-formatter"],
    ["123E4567-e89b-12d3-a456-426614174000", "UUID", "id-generator"],
    ["01ARZ3NDEKTSV4RRFFQ69G5FAV", "ULID", "id-generator"],
    ["2524608000", "Unix timestamp", "timestamp-converter"],
    ["0978307200", "Unix timestamp", "timestamp-converter"],
    ["2524608000000", "Unix timestamp", "timestamp-converter"],
    ["0978307200000", "Unix timestamp", "timestamp-converter"],
    ["#fff", "Color", "color-picker"],
    ["#11223344", "Color", "color-picker"],
    ["RGBA( 1, 2, 3, 0.5)", "Color", "color-picker"],
    ["1 2 3 4 5", "Cron expression", "cron-generator"],
    ["0 9 * * MON-FRI", "Cron expression", "cron-generator"],
    ["*/5 * * * * *", "Cron expression", "cron-generator"],
    ["https://example.com/page?utm_source=news&x=1", "UTM link", "utm-builder"],
    ["https://example.com/page?x=1#UTM_Campaign=a", "UTM link", "utm-builder"],
    ["https://example.com/page?x=1", "URL", "url-converter"],
    ["192.168.1.0/24", "IP address", "ip-calculator"],
    ["255.255.255.255", "IP address", "ip-calculator"],
    ["QUJDREVGR0hJSktMTU5PUFFSU1RVVldYWVo=", "Base64 data", "base64-converter"],
    ["abcdefghABCDEFGH0123456789abcdef", "Base64 data", "base64-converter"],
  ])("%j is offered as %s", (text, label, toolId) => {
    expect(detectClipboardContent(text)).toEqual({ label, toolId, content: text.trim() });
  });

  it.each([
    ["", "empty"],
    ["   ", "blank"],
    ["2524608001", "one second after 2050"],
    ["0978307199", "one second before 2001"],
    ["2524608000001", "one millisecond after 2050"],
    ["12345678901", "eleven digits"],
    ["{not json", "a brace without JSON"],
    ["* * * * *", "five stars"],
    ["1 2 3 4", "four cron fields"],
    ["http://devbox:8080/x", "a host without a dot"],
    ["ftp://example.com/x", "another scheme"],
    ["256.1.1.1", "a group above 255"],
    ["10.0.0.0/33", "a prefix above 32"],
    ["abcdefghijklmnopqrstuvwxyzabcdef", "only lower case"],
    ["ABCDEFGHIJKLMNOPQRSTUVWXYZABCDEF", "only upper case"],
    ["0123456789abcdef0123456789abcdef", "only hexadecimal digits"],
    ["abcdefghABCDEFGHijklmnopQRSTUVWX", "letters of both cases without a digit"],
    [`${b64url("not json")}.${b64url("{}")}.sig`, "a JWT whose header is not an object"],
    ["a.b.c.d", "four dotted parts"],
    ["#12345", "five hex digits"],
  ])("%j (%s) is not offered", (text) => {
    expect(detectClipboardContent(text)).toBeNull();
  });

  it("refuses texts beyond 500,000 characters after trimming", () => {
    const json = "[" + "1,".repeat(249_999) + "1]";
    expect(json.length).toBe(500_001);
    expect(detectClipboardContent(json)).toBeNull();
    const fits = "[" + "1,".repeat(249_998) + "11]";
    expect(fits.length).toBe(500_000);
    expect(detectClipboardContent(`  ${fits}\n`)?.label).toBe("JSON");
  });
});
