// @vitest-environment node
import { describe, expect, it } from "vitest";
import { codesFound, generates, qrPayload, type QrInputs } from "@/pages/tools/rules/qr-code";

const base: QrInputs = { mode: "text", text: "", url: "https://", ssid: "", password: "", security: "WPA" };

describe("QR payloads", () => {
  it.each<[string, Partial<QrInputs>, string]>([
    ["text as typed", { text: "  hi " }, "  hi "],
    ["a trimmed URL", { mode: "url", url: " https://a.test/x " }, "https://a.test/x"],
    ["escaped Wi-Fi fields", { mode: "wifi", ssid: "a;b", password: "p:1" }, "WIFI:T:WPA;S:a\\;b;P:p\\:1;;"],
    ["an open network drops the password", { mode: "wifi", ssid: "home", password: "secret", security: "nopass" }, "WIFI:T:nopass;S:home;;"],
    ["every special character", { mode: "wifi", ssid: `\\;,:"'`, security: "WEP" }, `WIFI:T:WEP;S:\\\\\\;\\,\\:\\"\\';P:;;`],
  ])("%s", (_name, inputs, payload) => {
    expect(qrPayload({ ...base, ...inputs })).toBe(payload);
  });

  it("generates nothing for an empty text or the untouched URL prefix", () => {
    expect(generates("text", "   ")).toBe(false);
    expect(generates("url", "https://")).toBe(false);
    expect(generates("url", "https://a")).toBe(true);
    expect(generates("wifi", qrPayload({ ...base, mode: "wifi" }))).toBe(true);
    expect([codesFound(1), codesFound(2)]).toEqual(["1 code found", "2 codes found"]);
  });
});
