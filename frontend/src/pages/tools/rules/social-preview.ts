// Link previews: the preview model a page's meta tags give, the texts the platform cards cut, and
// the best-practice checks of the tags and the preview image.

export interface MetaTag {
  attr: string;
  key: string;
  content: string;
}

export interface SocialMeta {
  finalUrl: string;
  status: number;
  contentType: string;
  htmlTitle: string;
  favicon: string;
  canonical: string | null;
  tags: MetaTag[];
}

export interface SocialImageProbe {
  width: number | null;
  height: number | null;
  contentType: string;
  bytes: number;
}

export interface PreviewModel {
  ogTitle?: string;
  ogDescription?: string;
  ogImage?: string;
  ogImageAlt?: string;
  ogUrl?: string;
  ogType?: string;
  ogSiteName?: string;
  metaDescription?: string;
  themeColor?: string;
  twitterCard?: string;
  twitterTitle?: string;
  twitterDescription?: string;
  twitterImage?: string;
  twitterSite?: string;
  finalUrl: string;
  status: number;
  htmlTitle: string;
  favicon: string;
  canonical: string | null;
  domain: string;
  title: string;
  description?: string;
  image?: string;
  siteName: string;
}

export type CheckStatus = "pass" | "warn" | "fail" | "info";
export interface Check {
  id: string;
  status: CheckStatus;
  label: string;
  detail: string;
}

export const VALID_CARDS = ["summary", "summary_large_image", "app", "player"];

export const PLATFORMS = [
  { id: "x", name: "X (Twitter)", colour: "#e7e9ea" },
  { id: "bluesky", name: "Bluesky", colour: "#0085ff" },
  { id: "facebook", name: "Facebook", colour: "#1877f2" },
  { id: "linkedin", name: "LinkedIn", colour: "#0a66c2" },
  { id: "discord", name: "Discord", colour: "#5865f2" },
  { id: "slack", name: "Slack", colour: "#e01e5a" },
  { id: "reddit", name: "Reddit", colour: "#ff4500" },
  { id: "whatsapp", name: "WhatsApp", colour: "#25d366" },
  { id: "telegram", name: "Telegram", colour: "#3390ec" },
  { id: "google", name: "Google Search", colour: "#4285f4" },
] as const;
export type PlatformId = (typeof PLATFORMS)[number]["id"];

function tag(tags: MetaTag[], key: string): string | undefined {
  return tags.find((t) => t.key.toLowerCase() === key && t.content !== "")?.content;
}

function firstTag(tags: MetaTag[], keys: string[]): string | undefined {
  for (const key of keys) {
    const found = tag(tags, key);
    if (found !== undefined) return found;
  }
  return undefined;
}

function resolve(value: string | undefined, base: string): string | undefined {
  if (!value) return undefined;
  try {
    return new URL(value, base).href;
  } catch {
    return undefined;
  }
}

export function shortDomain(text: string): string {
  try {
    return new URL(text).hostname.replace(/^www\./, "");
  } catch {
    return text;
  }
}

export function cut(text: string, n: number): string {
  const chars = Array.from(text);
  if (chars.length <= n) return text;
  return chars.slice(0, n - 1).join("").trimEnd() + "…";
}

export function buildModel(meta: SocialMeta): PreviewModel {
  const t = meta.tags;
  const ogUrl = tag(t, "og:url");
  const model: PreviewModel = {
    ogTitle: tag(t, "og:title"),
    ogDescription: tag(t, "og:description"),
    ogImage: resolve(firstTag(t, ["og:image:secure_url", "og:image", "og:image:url"]), meta.finalUrl),
    ogImageAlt: tag(t, "og:image:alt"),
    ogUrl,
    ogType: tag(t, "og:type"),
    ogSiteName: tag(t, "og:site_name"),
    metaDescription: tag(t, "description"),
    themeColor: tag(t, "theme-color"),
    twitterCard: tag(t, "twitter:card"),
    twitterTitle: tag(t, "twitter:title"),
    twitterDescription: tag(t, "twitter:description"),
    twitterImage: resolve(firstTag(t, ["twitter:image", "twitter:image:src"]), meta.finalUrl),
    twitterSite: tag(t, "twitter:site"),
    finalUrl: meta.finalUrl,
    status: meta.status,
    htmlTitle: meta.htmlTitle,
    favicon: meta.favicon,
    canonical: meta.canonical,
    domain: "",
    title: "",
    siteName: "",
  };
  model.domain = ogUrl && resolve(ogUrl, meta.finalUrl) ? shortDomain(ogUrl) : shortDomain(meta.finalUrl);
  model.title = model.ogTitle ?? model.twitterTitle ?? (meta.htmlTitle || shortDomain(meta.finalUrl));
  model.description = model.ogDescription ?? model.twitterDescription ?? model.metaDescription;
  model.image = model.ogImage ?? model.twitterImage;
  model.siteName = model.ogSiteName ?? shortDomain(meta.finalUrl);
  return model;
}

const ORDER: Record<CheckStatus, number> = { fail: 0, warn: 1, info: 2, pass: 3 };
const MIB = 1024 * 1024;

function length(text: string): number {
  return Array.from(text).length;
}

export function buildChecks(m: PreviewModel, probe: SocialImageProbe | null): Check[] {
  const out: Check[] = [];
  const add = (id: string, status: CheckStatus, label: string, detail: string) => out.push({ id, status, label, detail });
  if (m.status >= 400) add("http-status", "fail", "HTTP status", `The URL returned HTTP ${m.status} — crawlers will not index it.`);
  if (m.ogTitle !== undefined) {
    const n = length(m.ogTitle);
    if (n > 70) add("og-title", "warn", "og:title", `Present but long (${n} chars) — most platforms truncate around 60–70.`);
    else add("og-title", "pass", "og:title", `Present (${n} chars).`);
  } else if (m.htmlTitle) {
    add("og-title", "warn", "og:title", "Missing — platforms will fall back to the <title> tag.");
  } else {
    add("og-title", "fail", "og:title", "Missing, and no <title> to fall back to. Previews will show only the URL.");
  }
  if (m.ogDescription !== undefined) {
    const n = length(m.ogDescription);
    if (n < 50) add("og-description", "warn", "og:description", `Present but short (${n} chars) — aim for 50–160.`);
    else if (n > 200) add("og-description", "warn", "og:description", `Present but long (${n} chars) — most platforms truncate around 200.`);
    else add("og-description", "pass", "og:description", `Present (${n} chars).`);
  } else if (m.metaDescription !== undefined) {
    add("og-description", "warn", "og:description", "Missing — some platforms fall back to the meta description, others show nothing.");
  } else {
    add("og-description", "fail", "og:description", "Missing. Most platforms will render no summary text.");
  }
  if (m.description !== undefined && m.description === m.title) {
    add("description-duplicate", "warn", "Description = title", "Description duplicates the title — wasted preview space.");
  }
  if (!m.image) {
    add("og-image", "fail", "og:image", "Missing. Links unfurl as bare text on every platform.");
  } else {
    if (m.image.startsWith("http://")) add("og-image", "warn", "og:image", "Served over http:// — several platforms refuse non-HTTPS images.");
    else add("og-image", "pass", "og:image", "Present with an absolute HTTPS URL.");
    if (probe) {
      const { width: w, height: h } = probe;
      if (w !== null && h !== null) {
        if (w < 200 || h < 200) add("image-size", "fail", "Image dimensions", `${w}×${h} — below the 200×200 minimum; Facebook and X will drop it.`);
        else if (w < 600) add("image-size", "warn", "Image dimensions", `${w}×${h} — large-card layouts want at least 600×315; 1200×630 is ideal.`);
        else if (w >= 1200 && h >= 630) add("image-size", "pass", "Image dimensions", `${w}×${h} — meets the recommended 1200×630.`);
        else add("image-size", "pass", "Image dimensions", `${w}×${h} — acceptable; 1200×630 is the sweet spot.`);
        const ratio = w / h;
        if (ratio < 1.5 || ratio > 2.4) {
          add("image-ratio", "warn", "Image aspect ratio", `${ratio.toFixed(2)}:1 — large cards crop to ~1.91:1, expect awkward cropping.`);
        }
      } else {
        add("image-size", "info", "Image dimensions", "Could not decode dimensions (SVG or unusual format) — some crawlers will also fail.");
      }
      const mb = (probe.bytes / MIB).toFixed(1);
      if (probe.bytes > 8 * MIB) add("image-weight", "fail", "Image file size", `${mb}MB — over Facebook's 8MB limit (X allows 5MB).`);
      else if (probe.bytes > 5 * MIB) add("image-weight", "warn", "Image file size", `${mb}MB — over X's 5MB limit.`);
      else if (probe.bytes > MIB) add("image-weight", "pass", "Image file size", `${mb}MB — fine, though under 1MB unfurls faster.`);
      else add("image-weight", "pass", "Image file size", `${(probe.bytes / 1024).toFixed(0)}KB.`);
    }
    if (m.ogImageAlt !== undefined) add("og-image-alt", "pass", "og:image:alt", "Present.");
    else add("og-image-alt", "info", "og:image:alt", "Missing — add alt text for screen-reader users on X and Facebook.");
  }
  if (m.twitterCard !== undefined) {
    if (VALID_CARDS.includes(m.twitterCard)) add("twitter-card", "pass", "twitter:card", `Present ("${m.twitterCard}").`);
    else add("twitter-card", "fail", "twitter:card", `"${m.twitterCard}" is not a valid card type.`);
  } else {
    add("twitter-card", "warn", "twitter:card", 'Missing — X may render a small summary card instead of the large image card. Add "summary_large_image".');
  }
  if (m.ogUrl !== undefined) {
    const resolved = resolve(m.ogUrl, m.finalUrl);
    const web = resolved !== undefined && /^https?:/.test(resolved);
    if (web && m.ogUrl.startsWith("http")) add("og-url", "pass", "og:url", "Present.");
    else if (web) add("og-url", "warn", "og:url", "Present but relative — the spec requires an absolute URL.");
    else add("og-url", "fail", "og:url", "Present but not a valid URL.");
  } else {
    add("og-url", "warn", "og:url", "Missing — helps platforms consolidate shares and strip tracking params.");
  }
  if (m.canonical) add("canonical", "pass", "Canonical link", "Present.");
  else add("canonical", "info", "Canonical link", 'No <link rel="canonical"> — recommended for SEO and share deduplication.');
  if (m.ogSiteName !== undefined) add("og-site-name", "pass", "og:site_name", `Present ("${m.ogSiteName}").`);
  else add("og-site-name", "info", "og:site_name", "Missing — Discord, Slack and Telegram display it above the title.");
  if (m.ogType !== undefined) add("og-type", "pass", "og:type", `Present ("${m.ogType}").`);
  else add("og-type", "info", "og:type", 'Missing — defaults to "website"; use "article" for posts to get byline/date treatment.');
  if (!m.favicon || m.favicon.startsWith("data:")) {
    add("favicon", "warn", "Favicon", "No favicon found — Slack and Google previews show it next to the site name.");
  } else {
    add("favicon", "pass", "Favicon", "Present.");
  }
  if (m.themeColor !== undefined) add("theme-color", "pass", "theme-color", `Present (${m.themeColor}).`);
  else add("theme-color", "info", "theme-color", "Missing — Discord uses it for the embed accent bar.");
  return out.map((check, i) => ({ check, i })).sort((a, b) => ORDER[a.check.status] - ORDER[b.check.status] || a.i - b.i).map((x) => x.check);
}

export function platformNote(id: PlatformId, m: PreviewModel): string | undefined {
  if (id === "x") return m.twitterCard ? `twitter:card ${m.twitterCard}` : "no twitter:card — og fallback";
  if (id === "discord" && m.themeColor) return `accent ${m.themeColor}`;
  return undefined;
}

export function imageSummary(probe: SocialImageProbe | null): string | undefined {
  if (!probe || probe.width === null || probe.height === null) return undefined;
  return `${probe.width}×${probe.height} · ${(probe.bytes / 1024).toFixed(0)}KB · ${probe.contentType}`;
}
