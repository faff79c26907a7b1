// Rules of the JWT debugger page: decoding a compact token, the algorithm classes, and signing and
// verifying through jose (HMAC secrets and SPKI public keys in PEM form).
import { SignJWT, importSPKI, jwtVerify, type JWTHeaderParameters, type JWTPayload } from "jose";

export const SAMPLE_TOKEN =
  "eyJhbGciOiJIUzI1NiIsInR5cCI6IkpXVCJ9.eyJzdWIiOiIxMjM0NTY3ODkwIiwibmFtZSI6IkFkYSBLaW5nIiwiaWF0IjoxNzAwMDAwMDAwLCJleHAiOjE5MDAwMDAwMDB9.0iGrOvsexTwsc7J2OZIqQtTMUiZLFR4zpP511uRuaRU";

export const PARTS_ERROR = "A JWT has three dot-separated parts (header.payload.signature).";
export const JSON_ERROR = "Header or payload is not valid base64url-encoded JSON.";

export const TIME_CLAIMS: Record<string, string> = { exp: "Expires", iat: "Issued at", nbf: "Not before", auth_time: "Auth time" };

export type Decoded = { kind: "error"; message: string } | { kind: "ok"; header: unknown; payload: unknown; signature: string };
export type AlgorithmClass = "hmac" | "public-key" | "other";

const utf8 = new TextEncoder();
const TEN_YEARS_S = 10 * 365.25 * 24 * 3600;

export function splitToken(token: string): string[] {
  return token.trim().split(".");
}

function base64UrlBytes(part: string): Uint8Array<ArrayBuffer> {
  const padded = part.replace(/-/g, "+").replace(/_/g, "/").padEnd(Math.ceil(part.length / 4) * 4, "=");
  const binary = atob(padded);
  return Uint8Array.from(binary, (c) => c.charCodeAt(0));
}

export function decodeToken(token: string): Decoded {
  const parts = splitToken(token);
  if (parts.length !== 3) return { kind: "error", message: PARTS_ERROR };
  try {
    const [header, payload] = parts.slice(0, 2).map((part) => JSON.parse(new TextDecoder().decode(base64UrlBytes(part))) as unknown);
    return { kind: "ok", header, payload, signature: parts[2] };
  } catch {
    return { kind: "error", message: JSON_ERROR };
  }
}

export function algorithmOf(header: unknown): string {
  if (typeof header !== "object" || header === null) return "";
  const alg = (header as Record<string, unknown>).alg;
  return alg === undefined || alg === null ? "" : String(alg);
}

export function algorithmClass(alg: string): AlgorithmClass {
  if (/^HS(256|384|512)$/.test(alg)) return "hmac";
  if (/^(RS|ES|PS)(256|384|512)$/.test(alg)) return "public-key";
  return "other";
}

export function isUnsigned(alg: string): boolean {
  return alg.toLowerCase() === "none";
}

export function weakSecret(header: unknown, secret: string): boolean {
  const typed = typeof header === "object" && header !== null && "typ" in header;
  const length = utf8.encode(secret).length;
  return algorithmOf(header) === "HS256" && typed && length > 0 && length < 32;
}

export type ExpiryBadge = "expired" | "valid" | "not yet valid" | null;

/** The badge of a time claim whose value is seconds since 1970; `now` in milliseconds. */
export function timeBadge(claim: string, seconds: number, now: number): ExpiryBadge {
  if (claim === "exp") return seconds * 1000 < now ? "expired" : "valid";
  if (claim === "nbf" && seconds * 1000 > now) return "not yet valid";
  return null;
}

// One algorithm of each kind of public key: a key another of them takes is a sound key of that kind.
const KEY_KINDS = ["RS256", "ES256", "ES384", "ES512", "EdDSA"];

async function importsAs(pem: string, alg: string): Promise<boolean> {
  try {
    await importSPKI(pem, alg);
    return true;
  } catch {
    return false;
  }
}

// The engine refuses both a key of another kind than the algorithm's (an RSA key for ES256) and a
// damaged key (a PEM body cut short) with a "DataError", bare in Chromium and with WebKit's generic
// "Data provided to an operation does not meet requirements"; the user is told which.
async function publicKeyFor(pem: string, alg: string) {
  const text = pem.trim();
  try {
    return await importSPKI(text, alg);
  } catch (error) {
    if (!(error instanceof Error) || (error.name !== "DataError" && error.message !== "")) throw error;
    const others = KEY_KINDS.filter((kind) => kind !== alg);
    const ofAnotherKind = (await Promise.all(others.map((kind) => importsAs(text, kind)))).some(Boolean);
    throw new Error(ofAnotherKind ? `the public key is not a ${alg} key (${error.name})` : `the public key cannot be used for ${alg} (${error.name})`);
  }
}

export type Verification = { kind: "valid" } | { kind: "invalid"; reason: string };

const CLOCK_TOLERANCE_S = Math.round(TEN_YEARS_S);

/** Time claims are allowed ten years of slack, so an expired token still verifies. */
export async function verifyToken(token: string, secret: string, publicKey: string, now = Date.now()): Promise<Verification> {
  const decoded = decodeToken(token);
  if (decoded.kind === "error") return { kind: "invalid", reason: decoded.message };
  const alg = algorithmOf(decoded.header);
  try {
    const key = algorithmClass(alg) === "hmac" ? utf8.encode(secret) : await publicKeyFor(publicKey, alg);
    await jwtVerify(token.trim(), key, { clockTolerance: CLOCK_TOLERANCE_S, currentDate: new Date(now) });
    return { kind: "valid" };
  } catch (error) {
    return { kind: "invalid", reason: error instanceof Error ? error.message || error.name : String(error) };
  }
}

/** A new compact token: the decoded header, the edited claims and an HMAC signature. */
export async function resignToken(header: unknown, payloadText: string, secret: string): Promise<string> {
  const claims: unknown = JSON.parse(payloadText);
  return new SignJWT(claims as JWTPayload).setProtectedHeader(header as JWTHeaderParameters).sign(utf8.encode(secret));
}
