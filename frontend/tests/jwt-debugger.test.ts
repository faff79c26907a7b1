// @vitest-environment node
import { describe, expect, it } from "vitest";
import { SignJWT, exportSPKI, generateKeyPair } from "jose";
import {
  algorithmClass,
  decodeToken,
  isUnsigned,
  JSON_ERROR,
  PARTS_ERROR,
  resignToken,
  SAMPLE_TOKEN,
  timeBadge,
  verifyToken,
  weakSecret,
} from "@/pages/tools/rules/jwt-debugger";

const b64 = (value: unknown) => btoa(JSON.stringify(value)).replace(/\+/g, "-").replace(/\//g, "_").replace(/=+$/, "");
const SAMPLE_SECRET = "corvexa-sample-secret";

describe("jwt decoding", () => {
  it.each([
    ["a.b", PARTS_ERROR],
    ["a.b.c.d", PARTS_ERROR],
    ["!!.e30.x", JSON_ERROR],
    [`${b64({ alg: "HS256" })}.bm90IGpzb24.x`, JSON_ERROR],
  ])("refuses %s", (token, message) => {
    expect(decodeToken(token)).toEqual({ kind: "error", message });
  });

  it("decodes the sample, blanks around it ignored", () => {
    const decoded = decodeToken(`  ${SAMPLE_TOKEN}\n`);
    expect(decoded.kind).toBe("ok");
    expect(decoded.kind === "ok" && decoded.header).toEqual({ alg: "HS256", typ: "JWT" });
    expect(decoded.kind === "ok" && (decoded.payload as { name: string }).name).toBe("Ada King");
    expect(SAMPLE_TOKEN.split(".").map((p) => p.length)).toEqual([36, 96, 43]);
  });

  it.each([
    ["HS256", "hmac"],
    ["HS512", "hmac"],
    ["RS384", "public-key"],
    ["ES512", "public-key"],
    ["PS256", "public-key"],
    ["hs256", "other"],
    ["RS1", "other"],
    ["none", "other"],
    ["", "other"],
  ])("algorithm %s is %s", (alg, kind) => {
    expect(algorithmClass(alg)).toBe(kind);
  });

  it("flags unsigned tokens and weak secrets", () => {
    expect(["none", "None", "NONE"].every(isUnsigned)).toBe(true);
    expect(weakSecret({ alg: "HS256", typ: "JWT" }, "short")).toBe(true);
    expect(weakSecret({ alg: "HS256" }, "short")).toBe(false);
    expect(weakSecret({ alg: "HS256", typ: "JWT" }, "x".repeat(32))).toBe(false);
    expect(weakSecret({ alg: "HS256", typ: "JWT" }, "")).toBe(false);
  });

  it.each([
    ["exp", 100, 200_000, "expired"],
    ["exp", 300, 200_000, "valid"],
    ["nbf", 300, 200_000, "not yet valid"],
    ["nbf", 100, 200_000, null],
    ["iat", 100, 200_000, null],
  ])("%s %i at %i ms: %s", (claim, seconds, now, badge) => {
    expect(timeBadge(claim, seconds, now)).toBe(badge);
  });
});

describe("jwt signatures", () => {
  it("verifies with the right secret only", async () => {
    expect(await verifyToken(SAMPLE_TOKEN, SAMPLE_SECRET, "")).toEqual({ kind: "valid" });
    expect(await verifyToken(SAMPLE_TOKEN, "wrong", "")).toEqual({ kind: "invalid", reason: "signature verification failed" });
  });

  it("re-signs edited claims, and an expired token still verifies", async () => {
    const token = await resignToken({ alg: "HS384", typ: "JWT" }, '{"sub":"7","exp":1000}', "s3cret");
    const decoded = decodeToken(token);
    expect(decoded.kind === "ok" && decoded.payload).toEqual({ sub: "7", exp: 1000 });
    expect(await verifyToken(token, "s3cret", "", 2000_000)).toEqual({ kind: "valid" });
    await expect(resignToken({ alg: "HS256" }, "{not json", "s")).rejects.toThrow();
  });

  it("verifies an ES256 token against its public key", async () => {
    const pair = (await crypto.subtle.generateKey({ name: "ECDSA", namedCurve: "P-256" }, true, ["sign", "verify"])) as CryptoKeyPair;
    const input = `${b64({ alg: "ES256" })}.${b64({ sub: "x" })}`;
    const signature = new Uint8Array(await crypto.subtle.sign({ name: "ECDSA", hash: "SHA-256" }, pair.privateKey, new TextEncoder().encode(input)));
    const token = `${input}.${btoa(String.fromCharCode(...signature)).replace(/\+/g, "-").replace(/\//g, "_").replace(/=+$/, "")}`;
    const spki = new Uint8Array(await crypto.subtle.exportKey("spki", pair.publicKey));
    const pem = `-----BEGIN PUBLIC KEY-----\n${btoa(String.fromCharCode(...spki))}\n-----END PUBLIC KEY-----\n`;
    expect(await verifyToken(token, "", pem)).toEqual({ kind: "valid" });
    expect((await verifyToken(token, "", "not a key")).kind).toBe("invalid");
  });

  it("answers with jose's own texts for a key that is malformed or of another kind", async () => {
    const ec = await generateKeyPair("ES256", { extractable: true });
    const rsa = await generateKeyPair("RS256", { extractable: true });
    const token = await new SignJWT({ sub: "x" }).setProtectedHeader({ alg: "ES256" }).sign(ec.privateKey);
    const other = await exportSPKI((await generateKeyPair("ES256", { extractable: true })).publicKey);
    expect(await verifyToken(token, "", await exportSPKI(ec.publicKey))).toEqual({ kind: "valid" });
    expect(await verifyToken(token, "", "not a key")).toEqual({ kind: "invalid", reason: '"spki" must be SPKI formatted string' });
    expect(await verifyToken(token, "", other)).toEqual({ kind: "invalid", reason: "signature verification failed" });
    const mismatched = await verifyToken(token, "", await exportSPKI(rsa.publicKey));
    expect(mismatched.kind).toBe("invalid");
    expect(mismatched.kind === "invalid" && mismatched.reason).not.toMatch(/^(DataError|Error)?$/);
  });
});
