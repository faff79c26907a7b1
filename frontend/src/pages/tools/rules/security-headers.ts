// Rules of the security headers page: eight headers rated on the header map that fetch_headers
// answers, a weighted score and a letter grade, and how the typed address is completed.

export type Severity = "high" | "medium" | "low" | "info";
export type HeaderStatus = "present" | "missing" | "warning" | "info";

export interface RatedHeader {
  name: string;
  value?: string;
  status: HeaderStatus;
  recommendation: string;
  description: string;
  severity: Severity;
}

export interface HeadersResponse {
  url: string;
  status: number;
  headers: Record<string, string>;
}

export interface Analysis {
  url: string;
  headers: Record<string, string>;
  rated: RatedHeader[];
  score: number;
  grade: string;
  present: number;
  missing: number;
  warnings: number;
}

type Headers = Record<string, string>;
type Rating = { status: HeaderStatus; value?: string };

interface Rule {
  name: string;
  severity: Severity;
  description: string;
  recommendation: string;
  rate: (headers: Headers) => Rating;
}

const has = (headers: Headers, name: string) => Object.prototype.hasOwnProperty.call(headers, name);

function oneOf(headers: Headers, name: string, allowed: readonly string[]): Rating {
  if (!has(headers, name)) return { status: "missing" };
  const value = headers[name];
  return { status: allowed.includes(value.toLowerCase()) ? "present" : "warning", value };
}

function hstsMaxAge(value: string): number {
  const match = /max-age=(\d+)/.exec(value);
  return match ? Number(match[1]) : -1;
}

export const RULES: readonly Rule[] = [
  {
    name: "Strict-Transport-Security",
    severity: "high",
    description: "Forces HTTPS connections and protects against protocol downgrade attacks",
    recommendation: "Use: max-age=31536000; includeSubDomains; preload",
    rate: (h) => {
      if (!has(h, "strict-transport-security")) return { status: "missing" };
      const value = h["strict-transport-security"];
      const strong = hstsMaxAge(value) >= 31536000 && value.includes("includeSubDomains");
      return { status: strong ? "present" : "warning", value };
    },
  },
  {
    name: "Content-Security-Policy",
    severity: "high",
    description: "Prevents XSS attacks by controlling resource loading",
    recommendation: "Implement restrictive CSP with nonce or hash-based policies",
    rate: (h) => {
      if (!has(h, "content-security-policy")) return { status: "missing" };
      const value = h["content-security-policy"];
      const weak = value.includes("unsafe-inline") || value.includes("unsafe-eval");
      return { status: weak ? "warning" : "present", value };
    },
  },
  {
    name: "X-Content-Type-Options",
    severity: "medium",
    description: "Prevents MIME type sniffing attacks",
    recommendation: "Use: nosniff",
    rate: (h) => oneOf(h, "x-content-type-options", ["nosniff"]),
  },
  {
    name: "X-Frame-Options",
    severity: "medium",
    description: "Prevents clickjacking attacks by controlling iframe embedding",
    recommendation: "Use: DENY or SAMEORIGIN (prefer CSP frame-ancestors)",
    rate: (h) => {
      if (has(h, "content-security-policy") && h["content-security-policy"].includes("frame-ancestors")) {
        return { status: "info", value: "Covered by CSP frame-ancestors" };
      }
      return oneOf(h, "x-frame-options", ["deny", "sameorigin"]);
    },
  },
  {
    name: "Referrer-Policy",
    severity: "medium",
    description: "Controls referrer information sent with requests",
    recommendation: "Use: strict-origin-when-cross-origin or stricter",
    rate: (h) => oneOf(h, "referrer-policy", ["no-referrer", "same-origin", "strict-origin", "strict-origin-when-cross-origin"]),
  },
  {
    name: "Permissions-Policy",
    severity: "low",
    description: "Controls which browser features can be used",
    recommendation: "Disable unused features: geolocation=(), microphone=(), camera=()",
    rate: (h) => {
      if (has(h, "permissions-policy")) return { status: "present", value: h["permissions-policy"] };
      if (has(h, "feature-policy")) return { status: "present", value: h["feature-policy"] };
      return { status: "missing" };
    },
  },
  {
    name: "X-XSS-Protection",
    severity: "info",
    description: "Legacy XSS protection (deprecated, use CSP instead)",
    recommendation: "Remove header and use Content-Security-Policy",
    rate: (h) =>
      has(h, "x-xss-protection")
        ? { status: "warning", value: h["x-xss-protection"] }
        : { status: "info", value: "Not present (good - use CSP instead)" },
  },
  {
    name: "Expect-CT",
    severity: "info",
    description: "Certificate Transparency monitoring (deprecated)",
    recommendation: "Remove header (deprecated as of Chrome 107)",
    rate: (h) =>
      has(h, "expect-ct") ? { status: "warning", value: h["expect-ct"] } : { status: "info", value: "Not present (good - deprecated)" },
  },
];

export const WEIGHTS: Record<Severity, number> = { high: 30, medium: 20, low: 10, info: 5 };

export function rateHeaders(headers: Headers): RatedHeader[] {
  return RULES.map((rule) => {
    const { status, value } = rule.rate(headers);
    const rated: RatedHeader = { name: rule.name, status, recommendation: rule.recommendation, description: rule.description, severity: rule.severity };
    if (value !== undefined) rated.value = value;
    return rated;
  });
}

function earned(header: RatedHeader): number {
  const weight = WEIGHTS[header.severity];
  if (header.status === "present") return weight;
  if (header.status === "warning") return weight / 2;
  if (header.status === "info" && header.severity === "info") return weight;
  return 0;
}

export function gradeOf(percentage: number): string {
  if (percentage >= 95) return "A+";
  if (percentage >= 85) return "A";
  if (percentage >= 75) return "B";
  if (percentage >= 65) return "C";
  if (percentage >= 50) return "D";
  return "F";
}

export function analyze(response: HeadersResponse): Analysis {
  const rated = rateHeaders(response.headers);
  const total = rated.reduce((sum, header) => sum + WEIGHTS[header.severity], 0);
  const percentage = (rated.reduce((sum, header) => sum + earned(header), 0) / total) * 100;
  const count = (status: HeaderStatus) => rated.filter((header) => header.status === status).length;
  return {
    url: response.url,
    headers: response.headers,
    rated,
    score: Math.round(percentage),
    grade: gradeOf(percentage),
    present: count("present"),
    missing: count("missing"),
    warnings: count("warning"),
  };
}

/** The address to analyse, or the message that stops the analysis. */
export function targetUrl(text: string): { url: string } | { error: string } {
  const trimmed = text.trim();
  if (trimmed === "") return { error: "Please enter a URL" };
  const url = /^[A-Za-z][A-Za-z0-9+.-]*:\/\//.test(trimmed) ? trimmed : "https://" + trimmed;
  try {
    new URL(url);
  } catch {
    return { error: "Please enter a valid URL" };
  }
  return { url };
}

export function rawHeaderLines(headers: Headers): string {
  return Object.entries(headers)
    .map(([name, value]) => `${name}: ${value}\n`)
    .join("");
}

export function copiedHeaders(headers: Headers): string {
  return Object.entries(headers)
    .map(([name, value]) => `${name}: ${value}`)
    .join("\n");
}

export { rejectionText as failureText } from "./rejection";

export const STATUS_ICONS: Record<HeaderStatus, string> = { present: "✅", missing: "❌", warning: "⚠️", info: "ℹ️" };
