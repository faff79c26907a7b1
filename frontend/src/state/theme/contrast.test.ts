// @vitest-environment node
// Badges, tags and disabled controls stay readable in every theme and appearance: the colours are worked
// out from the variables of tokens.css the way the browser cascades them on the root element, and
// every pair must meet the WCAG AA contrast ratio for normal text (4.5:1).
import { readFileSync } from "node:fs";
import { join } from "node:path";
import { describe, expect, it } from "vitest";
import { themes, type ResolvedAppearance, type ThemeId } from "./themes";

const css = readFileSync(join(__dirname, "tokens.css"), "utf8");

interface Rule {
  selector: string;
  declarations: [string, string][];
  order: number;
}

function rules(text: string): Rule[] {
  const stripped = text.replace(/\/\*[\s\S]*?\*\//g, "");
  const found: Rule[] = [];
  for (const match of stripped.matchAll(/([^{}]+)\{([^{}]*)\}/g)) {
    const declarations: [string, string][] = [];
    for (const part of match[2].split(";")) {
      const colon = part.indexOf(":");
      const name = part.slice(0, colon).trim();
      if (colon > 0 && name.startsWith("--")) declarations.push([name, part.slice(colon + 1).trim()]);
    }
    found.push({ selector: match[1].trim(), declarations, order: found.length });
  }
  return found;
}

// Whether a selector applies to the root element, and how much it weighs (the @theme block sits in
// a cascade layer, so it loses to every rule outside one).
function weight(selector: string, theme: ThemeId, appearance: ResolvedAppearance): number | null {
  if (selector === "@theme static") return 0;
  let rest = selector;
  let score = 0;
  const take = (pattern: RegExp, applies: (m: RegExpMatchArray) => boolean, worth: number) => {
    const m = rest.match(pattern);
    if (!m) return true;
    rest = rest.replace(pattern, "");
    score += worth;
    return applies(m);
  };
  const checks = [
    take(/^:root/, () => true, 10),
    take(/^\[data-theme="(\w+)"\]/, (m) => m[1] === theme, 10),
    take(/^:not\(\.dark\)/, () => appearance === "light", 10),
    take(/^\.dark/, () => appearance === "dark", 10),
  ];
  const ok = checks.every(Boolean);
  if (rest !== "") throw new Error(`unexpected selector ${selector}`);
  return ok ? score : null;
}

function variables(theme: ThemeId, appearance: ResolvedAppearance): Map<string, string> {
  const applied = rules(css)
    .map((rule) => ({ rule, weight: weight(rule.selector, theme, appearance) }))
    .filter((x): x is { rule: Rule; weight: number } => x.weight !== null)
    .sort((a, b) => a.weight - b.weight || a.rule.order - b.rule.order);
  const vars = new Map<string, string>();
  for (const { rule } of applied) for (const [name, value] of rule.declarations) vars.set(name, value);
  return vars;
}

function resolve(vars: Map<string, string>, name: string, depth = 0): string {
  const value = vars.get(name);
  if (value === undefined) throw new Error(`${name} is not defined`);
  const reference = /^var\((--[\w-]+)\)$/.exec(value);
  if (reference && depth < 20) return resolve(vars, reference[1], depth + 1);
  // A tint: the browser mixes the two sRGB colours channel by channel.
  const mix = /^color-mix\(in srgb, var\((--[\w-]+)\) (\d+(?:\.\d+)?)%, var\((--[\w-]+)\)\)$/.exec(value);
  if (mix && depth < 20) return mixSrgb(resolve(vars, mix[1], depth + 1), Number(mix[2]) / 100, resolve(vars, mix[3], depth + 1));
  if (!/^#[0-9a-f]{6}$/i.test(value)) throw new Error(`${name} is ${value}, not a plain colour`);
  return value;
}

function mixSrgb(a: string, share: number, b: string): string {
  const channel = (hex: string, i: number) => parseInt(hex.slice(1 + 2 * i, 3 + 2 * i), 16);
  const mixed = [0, 1, 2].map((i) => Math.round(channel(a, i) * share + channel(b, i) * (1 - share)));
  return "#" + mixed.map((c) => c.toString(16).padStart(2, "0")).join("");
}

function luminance(hex: string): number {
  const channel = (i: number) => {
    const c = parseInt(hex.slice(1 + 2 * i, 3 + 2 * i), 16) / 255;
    return c <= 0.04045 ? c / 12.92 : ((c + 0.055) / 1.055) ** 2.4;
  };
  return 0.2126 * channel(0) + 0.7152 * channel(1) + 0.0722 * channel(2);
}

function contrast(a: string, b: string): number {
  const [hi, lo] = [luminance(a), luminance(b)].sort((x, y) => y - x);
  return (hi + 0.05) / (lo + 0.05);
}

// Hue in degrees and saturation (0 to 1) of the HSL form.
function hsl(hex: string): { hue: number; saturation: number } {
  const [r, g, b] = [0, 1, 2].map((i) => parseInt(hex.slice(1 + 2 * i, 3 + 2 * i), 16) / 255);
  const max = Math.max(r, g, b);
  const min = Math.min(r, g, b);
  const chroma = max - min;
  const light = (max + min) / 2;
  const saturation = chroma === 0 ? 0 : chroma / (1 - Math.abs(2 * light - 1));
  let hue = 0;
  if (chroma > 0) {
    if (max === r) hue = 60 * (((g - b) / chroma + 6) % 6);
    else if (max === g) hue = 60 * ((b - r) / chroma + 2);
    else hue = 60 * ((r - g) / chroma + 4);
  }
  return { hue, saturation };
}

// What each badge, tag and disabled control paints: its fill and its text.
const pairs = [
  ["neutral badge (CORVEXA, AGENT)", "--color-badge", "--color-badge-ink"],
  ["disabled filled button", "--color-disabled-fill", "--color-disabled-fill-ink"],
  ["warning badge (UNTRUSTED)", "--color-badge-warn", "--color-badge-warn-ink"],
  ["success badge", "--color-badge-ok", "--color-badge-ok-ink"],
  ["error badge", "--color-badge-fail", "--color-badge-fail-ink"],
  ["info badge", "--color-badge-info", "--color-badge-info-ink"],
  ["disabled control", "--color-disabled", "--color-disabled-ink"],
  ["accent tag", "--color-tag", "--color-tag-accent-ink"],
  ["accent tag on its tint", "--color-tag-accent", "--color-tag-accent-ink"],
  ["info tag", "--color-tag", "--color-tag-info-ink"],
  ["info tag on its tint", "--color-tag-info", "--color-tag-info-ink"],
  ["neutral tag", "--color-tag", "--color-tag-neutral-ink"],
  ["neutral tag on its tint", "--color-tag-neutral", "--color-tag-neutral-ink"],
  ["danger tag", "--color-tag", "--color-tag-danger-ink"],
  ["danger tag on its tint", "--color-tag-danger", "--color-tag-danger-ink"],
  ["success tag", "--color-tag", "--color-tag-success-ink"],
  ["success tag on its tint", "--color-tag-success", "--color-tag-success-ink"],
  ["disabled checkbox or switch", "--color-toggle-disabled", "--color-toggle-disabled-ink"],
] as const;

// Text drawn straight on the page, with what it may sit on: the page itself, a card, a menu or dialog.
const onPage = [
  ["disabled checkbox or switch label", "--color-toggle-disabled-label"],
  ["outlined neutral badge", "--color-badge-outline"],
] as const;
const grounds = {
  light: ["--color-paper", "--color-gray-50"],
  dark: ["--color-bg", "--color-surface", "--color-raised"],
} as const;

const variants = themes.flatMap((theme) => (["light", "dark"] as const).map((appearance) => [theme.id, appearance] as const));

describe("badge, tag and disabled-control contrast", () => {
  it("covers six themes in two appearances", () => expect(variants).toHaveLength(12));

  it.each(variants)("%s %s", (theme, appearance) => {
    const vars = variables(theme, appearance);
    const low = [
      ...pairs.map(([what, fill, ink]) => ({ what, ratio: contrast(resolve(vars, fill), resolve(vars, ink)) })),
      ...onPage.flatMap(([what, ink]) =>
        grounds[appearance].map((ground) => ({ what: `${what} on ${ground}`, ratio: contrast(resolve(vars, ground), resolve(vars, ink)) })),
      ),
    ]
      .filter(({ ratio }) => ratio < 4.5)
      .map(({ what, ratio }) => `${what}: ${ratio.toFixed(2)}`);
    expect(low).toEqual([]);
  });

  it.each(variants)("%s %s: the warning badge wears a warning colour", (theme, appearance) => {
    const vars = variables(theme, appearance);
    const { hue, saturation } = hsl(resolve(vars, "--color-badge-warn"));
    expect(hue).toBeGreaterThanOrEqual(20);
    expect(hue).toBeLessThanOrEqual(70);
    expect(saturation).toBeGreaterThanOrEqual(0.4);
    expect(resolve(vars, "--color-badge-warn")).not.toBe(resolve(vars, "--color-badge"));
  });

  it("computes the known ratios", () => {
    expect(contrast("#000000", "#ffffff")).toBeCloseTo(21, 5);
    expect(contrast("#777777", "#ffffff")).toBeCloseTo(4.48, 2);
  });
});
