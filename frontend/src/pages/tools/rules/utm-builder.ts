// Campaign-tracking links: utm_ parameter values normalised, links built from a destination and
// parameters, parameters read back out of a link, checks of a link, the analytics channel group of a
// source and medium, and a matrix of links in bulk with its delimited export.

export const UTM_KEYS = [
  "utm_source",
  "utm_medium",
  "utm_campaign",
  "utm_term",
  "utm_content",
  "utm_id",
  "utm_source_platform",
  "utm_creative_format",
  "utm_marketing_tactic",
] as const;
export type UtmKey = (typeof UTM_KEYS)[number];

export interface UtmField {
  key: UtmKey;
  label: string;
  placeholder: string;
  hint: string;
  required: boolean;
  group: "basic" | "advanced";
}

export const UTM_FIELDS: UtmField[] = [
  { key: "utm_source", label: "Campaign source", placeholder: "google, newsletter, linkedin", hint: "Where the traffic comes from — the referrer.", required: true, group: "basic" },
  { key: "utm_medium", label: "Campaign medium", placeholder: "cpc, email, social", hint: "Marketing channel. Align with GA4 channel groups.", required: true, group: "basic" },
  { key: "utm_campaign", label: "Campaign name", placeholder: "spring_sale, product_launch", hint: "Promotion, product, or slogan identifier.", required: true, group: "basic" },
  { key: "utm_term", label: "Campaign term", placeholder: "running_shoes", hint: "Paid keywords.", required: false, group: "basic" },
  { key: "utm_content", label: "Campaign content", placeholder: "hero_banner, footer_link", hint: "Differentiate ads or links pointing to the same URL.", required: false, group: "basic" },
  { key: "utm_id", label: "Campaign ID", placeholder: "abc123", hint: "Ties the link to a GA4 campaign ID (cost data import).", required: false, group: "advanced" },
  { key: "utm_source_platform", label: "Source platform", placeholder: "google_ads, dv360", hint: "Platform responsible for directing traffic.", required: false, group: "advanced" },
  { key: "utm_creative_format", label: "Creative format", placeholder: "display, video, native", hint: "Type of creative.", required: false, group: "advanced" },
  { key: "utm_marketing_tactic", label: "Marketing tactic", placeholder: "remarketing, prospecting", hint: "Targeting criteria applied to the campaign.", required: false, group: "advanced" },
];

export type UtmParams = Partial<Record<UtmKey, string>>;
export type SpaceReplacement = "_" | "-" | "none";
export interface UtmOptions {
  lowercase: boolean;
  spaceReplacement: SpaceReplacement;
}
export const DEFAULT_OPTIONS: UtmOptions = { lowercase: true, spaceReplacement: "_" };

const REQUIRED: UtmKey[] = ["utm_source", "utm_medium", "utm_campaign"];

function isUtmKey(key: string): key is UtmKey {
  return (UTM_KEYS as readonly string[]).includes(key);
}

export function normalizeValue(value: string, options: UtmOptions = DEFAULT_OPTIONS): string {
  let text = value.trim().replace(/\s+/g, " ");
  if (options.lowercase) text = text.toLowerCase();
  if (options.spaceReplacement !== "none") text = text.split(" ").join(options.spaceReplacement);
  return text;
}

export function completeDestination(text: string): string {
  const trimmed = text.trim();
  if (!trimmed) return "";
  if (/^[a-z][a-z0-9+.-]*:/i.test(trimmed)) return trimmed;
  return "https://" + trimmed;
}

interface QueryPiece {
  raw: string;
  key: string;
  value: string;
}

function decodePart(text: string): string {
  const spaced = text.replace(/\+/g, " ");
  try {
    return decodeURIComponent(spaced);
  } catch {
    return text;
  }
}

function splitQuery(search: string): QueryPiece[] {
  const rest = search.startsWith("?") ? search.slice(1) : search;
  if (!rest) return [];
  return rest
    .split("&")
    .filter((piece) => piece !== "")
    .map((raw) => {
      const eq = raw.indexOf("=");
      return { raw, key: eq === -1 ? raw : raw.slice(0, eq), value: eq === -1 ? "" : raw.slice(eq + 1) };
    });
}

function parseDestination(text: string): URL | null {
  const completed = completeDestination(text);
  if (!completed) return null;
  try {
    const url = new URL(completed);
    return url.hostname ? url : null;
  } catch {
    return null;
  }
}

// The part of a link before its query. For schemes without an origin ("null" in the URL standard)
// the scheme and host are written as they stand, so the link keeps its own address.
function linkBase(url: URL): string {
  const origin = url.origin !== "null" ? url.origin : `${url.protocol}//${url.host}`;
  return origin + url.pathname;
}

export interface BuiltLink {
  url: string;
  error?: string;
}

export function buildLink(destination: string, params: UtmParams, options: UtmOptions = DEFAULT_OPTIONS): BuiltLink {
  if (!completeDestination(destination)) return { url: "" };
  const url = parseDestination(destination);
  if (!url) return { url: "", error: "Invalid destination URL" };
  const given: UtmParams = {};
  for (const key of UTM_KEYS) {
    const value = params[key];
    if (value !== undefined) given[key] = normalizeValue(value, options);
  }
  const kept: string[] = [];
  const remembered: UtmParams = {};
  for (const piece of splitQuery(url.search)) {
    const key = decodePart(piece.key);
    if (isUtmKey(key)) {
      if (given[key] === undefined) remembered[key] = piece.value;
    } else {
      kept.push(piece.raw);
    }
  }
  const utm: string[] = [];
  for (const key of UTM_KEYS) {
    const value = given[key];
    if (value !== undefined) {
      if (value !== "") utm.push(`${key}=${encodeURIComponent(value)}`);
    } else if (remembered[key] !== undefined) {
      utm.push(`${key}=${remembered[key]}`);
    }
  }
  const pieces = [...kept, ...utm];
  return { url: linkBase(url) + (pieces.length ? "?" + pieces.join("&") : "") + url.hash };
}

export interface ParsedLink {
  base: string;
  params: UtmParams;
  others: Array<[string, string]>;
}

export function parseLink(text: string): ParsedLink | null {
  const url = parseDestination(text);
  if (!url) return null;
  const params: UtmParams = {};
  const kept: string[] = [];
  const others: Array<[string, string]> = [];
  for (const piece of splitQuery(url.search)) {
    const key = decodePart(piece.key);
    if (isUtmKey(key)) {
      params[key] = decodePart(piece.value);
    } else {
      kept.push(piece.raw);
      others.push([key, decodePart(piece.value)]);
    }
  }
  return { base: linkBase(url) + (kept.length ? "?" + kept.join("&") : "") + url.hash, params, others };
}

export interface CheckItem {
  level: "error" | "warning" | "info";
  field: "url" | UtmKey;
  message: string;
}

export const KNOWN_MEDIUMS = [
  "cpc", "cpm", "cpa", "cpv", "ppc", "paid", "paid_social", "paid-social", "paidsocial", "retargeting", "display", "banner",
  "expandable", "interstitial", "social", "social-network", "social-media", "social_network", "social_media", "sm", "organic",
  "referral", "app", "link", "email", "e-mail", "e_mail", "affiliate", "audio", "sms", "push", "mobile", "notification", "video",
];

function isPaid(medium: string): boolean {
  return /^(.*cp.*|ppc|retargeting|paid.*)$/.test(medium);
}

export function checkLink(destination: string, params: UtmParams): CheckItem[] {
  const items: CheckItem[] = [];
  const trimmed = destination.trim();
  if (!trimmed) {
    items.push({ level: "error", field: "url", message: "Destination URL is required." });
  } else {
    const url = parseDestination(trimmed);
    if (!url) {
      items.push({ level: "error", field: "url", message: "Destination URL is not a valid URL." });
    } else {
      if (url.protocol !== "http:" && url.protocol !== "https:") {
        items.push({ level: "warning", field: "url", message: `Scheme "${url.protocol}" is unusual — analytics tools expect http(s).` });
      }
      if (completeDestination(trimmed) !== trimmed) {
        items.push({ level: "info", field: "url", message: 'No scheme given — "https://" was added.' });
      }
      if (/utm_[a-z_]+=/i.test(url.hash)) {
        items.push({ level: "warning", field: "url", message: "UTM parameters inside the #fragment are never sent to the server or analytics." });
      }
      const replaced = splitQuery(url.search)
        .map((piece) => decodePart(piece.key))
        .filter((key) => isUtmKey(key) && (params[key] ?? "").trim() !== "");
      if (replaced.length) {
        items.push({ level: "info", field: "url", message: `Destination already had ${replaced.join(", ")} — replaced with your values.` });
      }
      if (["localhost", "127.0.0.1", "0.0.0.0"].includes(url.hostname)) {
        items.push({ level: "info", field: "url", message: "Destination points at localhost." });
      }
    }
  }
  for (const key of REQUIRED) {
    if (!(params[key] ?? "").trim()) items.push({ level: "error", field: key, message: `${key} is required.` });
  }
  for (const key of UTM_KEYS) {
    const value = (params[key] ?? "").trim();
    if (!value) continue;
    if (/[A-Z]/.test(value)) {
      items.push({ level: "warning", field: key, message: `${key} contains uppercase — GA4 is case-sensitive ("Email" ≠ "email").` });
    }
    if (/\s/.test(value)) items.push({ level: "warning", field: key, message: `${key} contains whitespace — use "_" or "-" instead.` });
    if (/[?&#=]/.test(value)) {
      items.push({ level: "warning", field: key, message: `${key} contains URL-reserved characters (? & # =); they will be percent-encoded.` });
    }
  }
  const medium = (params.utm_medium ?? "").trim().toLowerCase();
  if (medium && !KNOWN_MEDIUMS.includes(medium) && !isPaid(medium)) {
    items.push({ level: "info", field: "utm_medium", message: `"${medium}" is not a GA4 channel-group medium — traffic may land in "Unassigned".` });
  }
  return items;
}

const SEARCH = ["google", "bing", "yahoo", "duckduckgo", "baidu", "yandex", "ecosia", "ask", "naver", "seznam", "qwant", "brave"];
const SOCIAL = [
  "facebook", "fb", "instagram", "ig", "twitter", "x", "linkedin", "pinterest", "reddit", "tiktok", "snapchat", "threads", "bluesky",
  "mastodon", "quora", "tumblr", "discord", "whatsapp", "telegram", "wechat", "weibo", "meta",
];
const VIDEO = ["youtube", "vimeo", "twitch", "dailymotion", "wistia"];
const SHOPPING = ["amazon", "ebay", "etsy", "walmart", "shopify", "alibaba", "aliexpress", "shopping.google", "google shopping", "bol", "zalando"];

function inList(source: string, list: string[]): boolean {
  return list.some((e) => source === e || source.startsWith(e + ".") || source.endsWith("." + e) || source === e + ".com");
}

export function channelGroup(sourceText: string, mediumText: string, campaignText: string): string {
  const source = sourceText.trim().toLowerCase();
  const medium = mediumText.trim().toLowerCase();
  const campaign = campaignText.trim().toLowerCase();
  if (!source && !medium) return "Unassigned";
  const paid = isPaid(medium);
  const search = inList(source, SEARCH);
  const social = inList(source, SOCIAL);
  const video = inList(source, VIDEO);
  const shopping = inList(source, SHOPPING) || campaign.includes("shopping") || /(^|[^a-df-z])shop/.test(campaign);
  const email = ["email", "e-mail", "e_mail", "e mail"];
  if (source === "(direct)" && (medium === "(not set)" || medium === "(none)")) return "Direct";
  if (campaign.includes("cross-network")) return "Cross-network";
  if (shopping && paid) return "Paid Shopping";
  if (search && paid) return "Paid Search";
  if (social && paid) return "Paid Social";
  if (video && paid) return "Paid Video";
  if (["display", "banner", "expandable", "interstitial", "cpm"].includes(medium)) return "Display";
  if (paid) return "Paid Other";
  if (shopping) return "Organic Shopping";
  if (social || ["social", "social-network", "social-media", "social_network", "social_media", "sm"].includes(medium)) return "Organic Social";
  if (video || medium.includes("video")) return "Organic Video";
  if (search || medium === "organic") return "Organic Search";
  if (["referral", "app", "link"].includes(medium)) return "Referral";
  if (email.includes(source) || email.includes(medium)) return "Email";
  if (medium === "affiliate") return "Affiliates";
  if (medium === "audio") return "Audio";
  if (source === "sms" || medium === "sms") return "SMS";
  if (medium.endsWith("push") || medium.includes("mobile") || medium.includes("notification") || source === "firebase") {
    return "Mobile Push Notifications";
  }
  return "Unassigned";
}

export const BULK_CAP = 2000;

export function splitList(text: string): string[] {
  const seen = new Set<string>();
  const out: string[] = [];
  for (const item of text.split(/[\r\n,]+/)) {
    const trimmed = item.trim();
    if (!trimmed || seen.has(trimmed)) continue;
    seen.add(trimmed);
    out.push(trimmed);
  }
  return out;
}

export interface BulkForm {
  destination: string;
  campaign: string;
  sources: string;
  mediums: string;
  contents: string;
  terms: string;
}

export interface BulkRow {
  params: UtmParams;
  url: string;
  error?: string;
}

export function bulkCount(form: BulkForm): number {
  return [form.sources, form.mediums, form.contents, form.terms].reduce((n, text) => n * Math.max(1, splitList(text).length), 1);
}

export function capMessage(count: number): string {
  return `That's ${count} links — bulk generation is capped at ${BULK_CAP}. Narrow your lists.`;
}

export function bulkRows(form: BulkForm, options: UtmOptions = DEFAULT_OPTIONS): BulkRow[] | { capped: number } {
  const count = bulkCount(form);
  if (count > BULK_CAP) return { capped: count };
  const orEmpty = (list: string[]) => (list.length ? list : [""]);
  const rows: BulkRow[] = [];
  for (const source of orEmpty(splitList(form.sources)))
    for (const medium of orEmpty(splitList(form.mediums)))
      for (const content of orEmpty(splitList(form.contents)))
        for (const term of orEmpty(splitList(form.terms))) {
          const params: UtmParams = { utm_source: source, utm_medium: medium, utm_campaign: form.campaign };
          if (content) params.utm_content = content;
          if (term) params.utm_term = term;
          const built = buildLink(form.destination, params, options);
          const normalised: UtmParams = {};
          for (const key of UTM_KEYS) {
            const value = params[key];
            if (value === undefined) continue;
            const n = normalizeValue(value, options);
            if (n) normalised[key] = n;
          }
          rows.push({ params: normalised, url: built.url, ...(built.error ? { error: built.error } : {}) });
        }
  return rows;
}

function field(text: string, delimiter: string): string {
  if (text.includes(delimiter) || /["\r\n]/.test(text)) return '"' + text.replace(/"/g, '""') + '"';
  return text;
}

const EXPORT_KEYS: UtmKey[] = ["utm_source", "utm_medium", "utm_campaign", "utm_term", "utm_content"];

export function exportRows(rows: BulkRow[], delimiter: "," | "\t"): string {
  const lines = [["url", ...EXPORT_KEYS].join(delimiter)];
  for (const row of rows) {
    lines.push([row.error ? "" : row.url, ...EXPORT_KEYS.map((key) => row.params[key] ?? "")].map((f) => field(f, delimiter)).join(delimiter));
  }
  return lines.join("\n");
}

// The pieces of a built link for display: the address, each query piece and the fragment.
export function linkParts(link: string): { base: string; pieces: string[]; fragment: string } {
  const hashAt = link.indexOf("#");
  const withoutHash = hashAt === -1 ? link : link.slice(0, hashAt);
  const fragment = hashAt === -1 ? "" : link.slice(hashAt);
  const queryAt = withoutHash.indexOf("?");
  if (queryAt === -1) return { base: withoutHash, pieces: [], fragment };
  return { base: withoutHash.slice(0, queryAt), pieces: withoutHash.slice(queryAt + 1).split("&"), fragment };
}

// What the page keeps in local storage: copied links (newest first) and named templates.
export interface HistoryEntry {
  id: string;
  url: string;
  baseUrl: string;
  params: UtmParams;
  createdAt: number;
}
export interface Template {
  id: string;
  name: string;
  baseUrl: string;
  params: UtmParams;
}
export interface UtmStore {
  history: HistoryEntry[];
  templates: Template[];
}
export const HISTORY_LIMIT = 100;

function isObject(value: unknown): value is Record<string, unknown> {
  return typeof value === "object" && value !== null && !Array.isArray(value);
}

function readParams(value: unknown): UtmParams {
  const out: Record<string, string> = {};
  if (!isObject(value)) return out;
  for (const [key, text] of Object.entries(value)) if (key.startsWith("utm_") && typeof text === "string") out[key] = text;
  return out as UtmParams;
}

export function readStore(text: string | null): UtmStore {
  let data: unknown;
  try {
    data = text === null ? null : JSON.parse(text);
  } catch {
    data = null;
  }
  if (!isObject(data)) return { history: [], templates: [] };
  const list = (value: unknown) => (Array.isArray(value) ? value.filter(isObject) : []);
  const history = list(data.history)
    .filter((e) => typeof e.id === "string" && typeof e.url === "string" && e.url !== "")
    .map((e) => ({
      id: e.id as string,
      url: e.url as string,
      baseUrl: typeof e.baseUrl === "string" ? e.baseUrl : "",
      params: readParams(e.params),
      createdAt: typeof e.createdAt === "number" ? e.createdAt : 0,
    }))
    .slice(0, HISTORY_LIMIT);
  const templates = list(data.templates)
    .filter((t) => typeof t.id === "string" && typeof t.name === "string" && t.name !== "")
    .map((t) => ({ id: t.id as string, name: t.name as string, baseUrl: typeof t.baseUrl === "string" ? t.baseUrl : "", params: readParams(t.params) }));
  return { history, templates };
}

export function readOptions(text: string | null): UtmOptions {
  let data: unknown;
  try {
    data = text === null ? null : JSON.parse(text);
  } catch {
    data = null;
  }
  if (!isObject(data)) return { ...DEFAULT_OPTIONS };
  return {
    lowercase: typeof data.lowercase === "boolean" ? data.lowercase : DEFAULT_OPTIONS.lowercase,
    spaceReplacement: data.spaceReplacement === "_" || data.spaceReplacement === "-" || data.spaceReplacement === "none" ? data.spaceReplacement : "_",
  };
}

export function recordLink(history: HistoryEntry[], entry: HistoryEntry): HistoryEntry[] {
  return [entry, ...history.filter((e) => e.url !== entry.url)].slice(0, HISTORY_LIMIT);
}

export function searchHistory(history: HistoryEntry[], query: string): HistoryEntry[] {
  const q = query.trim().toLowerCase();
  if (!q) return history;
  return history.filter((e) => e.url.toLowerCase().includes(q) || Object.values(e.params).some((v) => (v ?? "").toLowerCase().includes(q)));
}

// Check items the page leaves out when its options already mend them.
export function shownChecks(items: CheckItem[], options: UtmOptions): CheckItem[] {
  return items.filter(
    (item) => !(options.lowercase && item.message.includes("uppercase")) && !(options.spaceReplacement !== "none" && item.message.includes("whitespace")),
  );
}

export function newId(): string {
  if (typeof crypto !== "undefined" && typeof crypto.randomUUID === "function") return crypto.randomUUID();
  return Date.now().toString(36) + "-" + Array.from({ length: 8 }, () => Math.floor(Math.random() * 36).toString(36)).join("");
}
