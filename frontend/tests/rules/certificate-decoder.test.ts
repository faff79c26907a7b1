// @vitest-environment node
import { describe, expect, it } from "vitest";
import { SAMPLE_CERTIFICATE, certificateDate, chainLabel, expiryClass, inspectionPort, validityText } from "@/pages/tools/rules/certificate-decoder";

describe("certificate inspector rules", () => {
  it.each<[string, { port: number } | { error: string }]>([
    ["", { port: 443 }],
    ["abc", { port: 443 }],
    ["0", { port: 443 }],
    ["8443", { port: 8443 }],
    ["8443xyz", { port: 8443 }],
    ["65535", { port: 65535 }],
    ["65536", { error: "Port must be between 1 and 65535" }],
    ["-1", { error: "Port must be between 1 and 65535" }],
  ])("port text %j", (text, expected) => {
    expect(inspectionPort(text)).toEqual(expected);
  });

  it.each<[number, string, string]>([
    [-1, "expired", "Expired"],
    [0, "expiring-soon", "0 days remaining"],
    [10, "expiring-soon", "10 days remaining"],
    [29, "expiring-soon", "29 days remaining"],
    [30, "valid", "30 days remaining"],
  ])("%i days: %s", (days, cls, text) => {
    expect(expiryClass(days)).toBe(cls);
    expect(validityText(days)).toBe(text);
  });

  it("labels chain entries, writes dates and ships a PEM sample", () => {
    expect([0, 1, 2].map(chainLabel)).toEqual(["Certificate 1 (End Entity)", "Certificate 2 (Intermediate)", "Certificate 3 (Intermediate)"]);
    expect(certificateDate("2026-03-04T05:06:07Z", "UTC")).toBe("March 4, 2026 at 05:06:07 AM UTC");
    expect(certificateDate("not a date")).toBe("not a date");
    expect(SAMPLE_CERTIFICATE.startsWith("-----BEGIN CERTIFICATE-----\n")).toBe(true);
    expect(SAMPLE_CERTIFICATE.endsWith("\n-----END CERTIFICATE-----")).toBe(true);
    for (const line of SAMPLE_CERTIFICATE.split("\n").slice(1, -2)) expect(line).toHaveLength(64);
  });
});
