// Rules of the JWT debugger page: decoding a compact token, the algorithm classes, and signing and
// verifying with the web view's own Web Crypto (HMAC, RSASSA-PKCS1-v1_5, RSA-PSS and ECDSA).

export const SAMPLE_TOKEN =
  "eyJhbGciOiJIUzI1NiIsInR5cCI6IkpXVCJ9.eyJzdWIiOiIxMjM0NTY3ODkwIiwibmFtZSI6IkFkYSBLaW5nIiwiaWF0IjoxNzAwMDAwMDAwLCJleHAiOjE5MDAwMDAwMDB9.0iGrOvsexTwsc7J2OZIqQtTMUiZLFR4zpP511uRuaRU";

export const PARTS_ERROR = "A JWT has three dot-separated parts (header.payload.signature).";
export const JSON_ERROR = "Header or payload is not valid base64url-encoded JSON.";
export const SIGNATURE_FAILED = "signature verification failed";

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

function base64Url(bytes: Uint8Array): string {
  let binary = "";
  for (const byte of bytes) binary += String.fromCharCode(byte);
  return btoa(binary).replace(/\+/g, "-").replace(/\//g, "_").replace(/=+$/, "");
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

function hashOf(alg: string): string {
  return `SHA-${alg.slice(2)}`;
}

async function verificationKey(alg: string, secret: string, publicKey: string): Promise<{ key: CryptoKey; params: AlgorithmIdentifier | RsaPssParams | EcdsaParams }> {
  const hash = hashOf(alg);
  if (algorithmClass(alg) === "hmac") {
    const key = await crypto.subtle.importKey("raw", utf8.encode(secret), { name: "HMAC", hash }, false, ["verify"]);
    return { key, params: "HMAC" };
  }
  const body = publicKey.trim().replace(/-----(BEGIN|END) PUBLIC KEY-----/g, "").replace(/\s+/g, "");
  const spki = base64UrlBytes(body.replace(/\+/g, "-").replace(/\//g, "_").replace(/=+$/, ""));
  if (alg.startsWith("ES")) {
    const namedCurve = { "256": "P-256", "384": "P-384", "512": "P-521" }[alg.slice(2)]!;
    const key = await crypto.subtle.importKey("spki", spki, { name: "ECDSA", namedCurve }, false, ["verify"]);
    return { key, params: { name: "ECDSA", hash } };
  }
  if (alg.startsWith("PS")) {
    const key = await crypto.subtle.importKey("spki", spki, { name: "RSA-PSS", hash }, false, ["verify"]);
    return { key, params: { name: "RSA-PSS", saltLength: Number(alg.slice(2)) / 8 } };
  }
  const key = await crypto.subtle.importKey("spki", spki, { name: "RSASSA-PKCS1-v1_5", hash }, false, ["verify"]);
  return { key, params: "RSASSA-PKCS1-v1_5" };
}

export type Verification = { kind: "valid" } | { kind: "invalid"; reason: string };

/** Time claims are allowed ten years of slack, so an expired token still verifies. */
export async function verifyToken(token: string, secret: string, publicKey: string, now = Date.now()): Promise<Verification> {
  const decoded = decodeToken(token);
  if (decoded.kind === "error") return { kind: "invalid", reason: decoded.message };
  const alg = algorithmOf(decoded.header);
  try {
    const { key, params } = await verificationKey(alg, secret, publicKey);
    const [header, payload, signature] = splitToken(token);
    const ok = await crypto.subtle.verify(params, key, base64UrlBytes(signature), utf8.encode(`${header}.${payload}`));
    if (!ok) return { kind: "invalid", reason: SIGNATURE_FAILED };
    const claims = decoded.payload;
    if (typeof claims !== "object" || claims === null || Array.isArray(claims)) return { kind: "invalid", reason: "JWT Claims Set must be a top-level JSON object" };
    const { exp, nbf } = claims as Record<string, unknown>;
    if (typeof exp === "number" && exp + TEN_YEARS_S < now / 1000) return { kind: "invalid", reason: '"exp" claim timestamp check failed' };
    if (typeof nbf === "number" && nbf - TEN_YEARS_S > now / 1000) return { kind: "invalid", reason: '"nbf" claim timestamp check failed' };
    return { kind: "valid" };
  } catch (error) {
    return { kind: "invalid", reason: error instanceof Error ? error.message || error.name : String(error) };
  }
}

/** A new compact token: the decoded header, the edited claims and an HMAC signature. */
export async function resignToken(header: unknown, payloadText: string, secret: string): Promise<string> {
  const claims: unknown = JSON.parse(payloadText);
  if (typeof claims !== "object" || claims === null || Array.isArray(claims)) throw new TypeError("JWT Claims Set MUST be an object");
  const alg = algorithmOf(header);
  const key = await crypto.subtle.importKey("raw", utf8.encode(secret), { name: "HMAC", hash: hashOf(alg) }, false, ["sign"]);
  const signingInput = `${base64Url(utf8.encode(JSON.stringify(header)))}.${base64Url(utf8.encode(JSON.stringify(claims)))}`;
  const signature = new Uint8Array(await crypto.subtle.sign("HMAC", key, utf8.encode(signingInput)));
  return `${signingInput}.${base64Url(signature)}`;
}
