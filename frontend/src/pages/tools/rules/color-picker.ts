// The colour notations of the colour page (HEX, RGB, HSL, OKLCH), derived from one RGB colour and
// parsed back from typed text. The OKLCH path uses a pure 2.2 power curve and the page's own
// XYZ matrices, so its texts differ slightly from CSS Color 4 values; they are kept as they are
// because the texts users copied from this page must read back the same.
export interface Rgb {
  r: number;
  g: number;
  b: number;
}

export const INITIAL_COLOUR: Rgb = { r: 74, g: 144, b: 226 };

/** Half-up rounding to two decimals, written in the shortest decimal form. */
function twoDecimals(value: number): string {
  return String(Math.round(value * 100) / 100);
}

export function toHex({ r, g, b }: Rgb): string {
  return ("#" + [r, g, b].map((c) => Math.round(c).toString(16).padStart(2, "0")).join("")).toUpperCase();
}

export function toRgbText({ r, g, b }: Rgb): string {
  return `${r}, ${g}, ${b}`;
}

export function toHsl({ r, g, b }: Rgb): { h: number; s: number; l: number } {
  const R = r / 255;
  const G = g / 255;
  const B = b / 255;
  const max = Math.max(R, G, B);
  const min = Math.min(R, G, B);
  const l = (max + min) / 2;
  if (max === min) return { h: 0, s: 0, l };
  const d = max - min;
  const s = l > 0.5 ? d / (2 - max - min) : d / (max + min);
  let h: number;
  if (max === R) h = (G - B) / d + (G < B ? 6 : 0);
  else if (max === G) h = (B - R) / d + 2;
  else h = (R - G) / d + 4;
  return { h: h / 6, s, l };
}

export function toHslText(colour: Rgb): string {
  const { h, s, l } = toHsl(colour);
  return `${Math.round(h * 360)}, ${Math.round(s * 100)}%, ${Math.round(l * 100)}%`;
}

export function toOklch({ r, g, b }: Rgb): { L: number; C: number; h: number } {
  const [R, G, B] = [r, g, b].map((c) => (c / 255) ** 2.2);
  const X = 0.4124564 * R + 0.3575761 * G + 0.1804375 * B;
  const Y = 0.2126729 * R + 0.7151522 * G + 0.072175 * B;
  const Z = 0.0193339 * R + 0.119192 * G + 0.9503041 * B;
  const l = Math.cbrt(0.8189330101 * X + 0.3618667424 * Y - 0.1288597137 * Z);
  const m = Math.cbrt(0.0329845436 * X + 0.9293118715 * Y + 0.0361456387 * Z);
  const s = Math.cbrt(0.0482003018 * X + 0.2643662691 * Y + 0.633851707 * Z);
  const L = 0.2104542553 * l + 0.793617785 * m - 0.0040720468 * s;
  const a = 1.9779984951 * l - 2.428592205 * m + 0.4505937099 * s;
  const bb = 0.0259040371 * l + 0.7827717662 * m - 0.808675766 * s;
  let h = (Math.atan2(bb, a) * 180) / Math.PI;
  if (h < 0) h += 360;
  return { L, C: Math.sqrt(a * a + bb * bb), h };
}

export function toOklchText(colour: Rgb): string {
  const { L, C, h } = toOklch(colour);
  return `${twoDecimals(L)} ${twoDecimals(C)} ${twoDecimals(h)}`;
}

const toByte = (unit: number) => Math.round(unit * 255);

export function hslToRgb(hue: number, sat: number, light: number): Rgb {
  const h = hue / 360;
  const s = sat / 100;
  const l = light / 100;
  if (s === 0) return { r: toByte(l), g: toByte(l), b: toByte(l) };
  const q = l < 0.5 ? l * (1 + s) : l + s - l * s;
  const p = 2 * l - q;
  const channel = (t0: number) => {
    let t = t0;
    if (t < 0) t += 1;
    if (t > 1) t -= 1;
    if (t < 1 / 6) return p + (q - p) * 6 * t;
    if (t < 1 / 2) return q;
    if (t < 2 / 3) return p + (q - p) * (2 / 3 - t) * 6;
    return p;
  };
  return { r: toByte(channel(h + 1 / 3)), g: toByte(channel(h)), b: toByte(channel(h - 1 / 3)) };
}

export function oklchToRgb(L: number, C: number, hue: number): Rgb {
  const rad = (hue * Math.PI) / 180;
  const a = C * Math.cos(rad);
  const b = C * Math.sin(rad);
  const l = (L + 0.3963377774 * a + 0.2158037573 * b) ** 3;
  const m = (L - 0.1055613458 * a - 0.0638541728 * b) ** 3;
  const s = (L - 0.0894841775 * a - 1.291485548 * b) ** 3;
  const X = 1.2268798733 * l - 0.5578149965 * m + 0.2813910456 * s;
  const Y = -0.0405801784 * l + 1.1122568696 * m - 0.0716766787 * s;
  const Z = -0.0763812845 * l - 0.4214819784 * m + 1.5861632204 * s;
  const linear = [
    3.2404542 * X - 1.5371385 * Y - 0.4985314 * Z,
    -0.969266 * X + 1.8760108 * Y + 0.041556 * Z,
    0.0556434 * X - 0.2040259 * Y + 1.0572252 * Z,
  ];
  const [r, g, bl] = linear.map((c) => Math.round(Math.min(255, Math.max(0, Math.min(1, Math.max(0, c)) ** (1 / 2.2) * 255))));
  return { r, g, b: bl };
}

export type ColourField = "hex" | "rgb" | "hsl" | "oklch";

/** Leading integers and decimals, as parseInt and parseFloat read them (trailing text ignored). */
function leadingIntegers(parts: string[]): number[] | null {
  const values = parts.map((part) => Number.parseInt(part.trim(), 10));
  return values.some(Number.isNaN) ? null : values;
}

const inRange = (value: number, low: number, high: number) => value >= low && value <= high;

/** The colour a typed text stands for, or null when it does not parse (the colour then stays). */
export function parseColour(field: ColourField, text: string): Rgb | null {
  switch (field) {
    case "hex": {
      const m = /^#?([0-9a-fA-F]{2})([0-9a-fA-F]{2})([0-9a-fA-F]{2})$/.exec(text);
      return m ? { r: Number.parseInt(m[1], 16), g: Number.parseInt(m[2], 16), b: Number.parseInt(m[3], 16) } : null;
    }
    case "rgb": {
      const parts = text.split(",");
      const values = parts.length === 3 ? leadingIntegers(parts) : null;
      if (!values || !values.every((v) => inRange(v, 0, 255))) return null;
      return { r: values[0], g: values[1], b: values[2] };
    }
    case "hsl": {
      const parts = text.replace(/%/g, "").split(",");
      const values = parts.length === 3 ? leadingIntegers(parts) : null;
      if (!values || !inRange(values[0], 0, 360) || !inRange(values[1], 0, 100) || !inRange(values[2], 0, 100)) return null;
      return hslToRgb(values[0], values[1], values[2]);
    }
    case "oklch": {
      const parts = text.split(/[\s,]+/);
      if (parts.length !== 3) return null;
      const [L, C, h] = parts.map((part) => Number.parseFloat(part));
      if ([L, C, h].some(Number.isNaN) || !inRange(L, 0, 1) || C < 0 || !inRange(h, 0, 360)) return null;
      return oklchToRgb(L, C, h);
    }
  }
}

export function notations(colour: Rgb): Record<ColourField, string> {
  return { hex: toHex(colour), rgb: toRgbText(colour), hsl: toHslText(colour), oklch: toOklchText(colour) };
}

/** The text each copy button writes: the HEX text as it stands, the others in their CSS function. */
export function copyTextOf(field: ColourField, text: string): string {
  return field === "hex" ? text : `${field}(${text})`;
}

/** The colour under a click on the picking field, whatever size the field is shown at. */
export function pickAt(x: number, y: number, width: number, height: number): Rgb {
  return hslToRgb((x / width) * 360, 100, 100 - (y / height) * 100);
}

export const COMMON_COLOURS: readonly [string, number, number, number][] = [
  ["Red", 244, 67, 54],
  ["Pink", 233, 30, 99],
  ["Purple", 156, 39, 176],
  ["Deep Purple", 103, 58, 183],
  ["Indigo", 63, 81, 181],
  ["Blue", 33, 150, 243],
  ["Light Blue", 3, 169, 244],
  ["Cyan", 0, 188, 212],
  ["Teal", 0, 150, 136],
  ["Green", 76, 175, 80],
  ["Light Green", 139, 195, 74],
  ["Lime", 205, 220, 57],
  ["Yellow", 255, 235, 59],
  ["Amber", 255, 193, 7],
  ["Orange", 255, 152, 0],
  ["Deep Orange", 255, 87, 34],
];

export const SHADES = [50, 100, 200, 300, 400, 500, 600, 700, 800, 900, 950] as const;

/** The default palette of the utility CSS framework's third version, shades 50 to 950 in order. */
const PALETTE_TEXT = `
slate f8fafc f1f5f9 e2e8f0 cbd5e1 94a3b8 64748b 475569 334155 1e293b 0f172a 020617
gray f9fafb f3f4f6 e5e7eb d1d5db 9ca3af 6b7280 4b5563 374151 1f2937 111827 030712
zinc fafafa f4f4f5 e4e4e7 d4d4d8 a1a1aa 71717a 52525b 3f3f46 27272a 18181b 09090b
neutral fafafa f5f5f5 e5e5e5 d4d4d4 a3a3a3 737373 525252 404040 262626 171717 0a0a0a
stone fafaf9 f5f5f4 e7e5e4 d6d3d1 a8a29e 78716c 57534e 44403c 292524 1c1917 0c0a09
red fef2f2 fee2e2 fecaca fca5a5 f87171 ef4444 dc2626 b91c1c 991b1b 7f1d1d 450a0a
orange fff7ed ffedd5 fed7aa fdba74 fb923c f97316 ea580c c2410c 9a3412 7c2d12 431407
amber fffbeb fef3c7 fde68a fcd34d fbbf24 f59e0b d97706 b45309 92400e 78350f 451a03
yellow fefce8 fef9c3 fef08a fde047 facc15 eab308 ca8a04 a16207 854d0e 713f12 422006
lime f7fee7 ecfccb d9f99d bef264 a3e635 84cc16 65a30d 4d7c0f 3f6212 365314 1a2e05
green f0fdf4 dcfce7 bbf7d0 86efac 4ade80 22c55e 16a34a 15803d 166534 14532d 052e16
emerald ecfdf5 d1fae5 a7f3d0 6ee7b7 34d399 10b981 059669 047857 065f46 064e3b 022c22
teal f0fdfa ccfbf1 99f6e4 5eead4 2dd4bf 14b8a6 0d9488 0f766e 115e59 134e4a 042f2e
cyan ecfeff cffafe a5f3fc 67e8f9 22d3ee 06b6d4 0891b2 0e7490 155e75 164e63 083344
sky f0f9ff e0f2fe bae6fd 7dd3fc 38bdf8 0ea5e9 0284c7 0369a1 075985 0c4a6e 082f49
blue eff6ff dbeafe bfdbfe 93c5fd 60a5fa 3b82f6 2563eb 1d4ed8 1e40af 1e3a8a 172554
indigo eef2ff e0e7ff c7d2fe a5b4fc 818cf8 6366f1 4f46e5 4338ca 3730a3 312e81 1e1b4b
violet f5f3ff ede9fe ddd6fe c4b5fd a78bfa 8b5cf6 7c3aed 6d28d9 5b21b6 4c1d95 2e1065
purple faf5ff f3e8ff e9d5ff d8b4fe c084fc a855f7 9333ea 7e22ce 6b21a8 581c87 3b0764
fuchsia fdf4ff fae8ff f5d0fe f0abfc e879f9 d946ef c026d3 a21caf 86198f 701a75 4a044e
pink fdf2f8 fce7f3 fbcfe8 f9a8d4 f472b6 ec4899 db2777 be185d 9d174d 831843 500724
rose fff1f2 ffe4e6 fecdd3 fda4af fb7185 f43f5e e11d48 be123c 9f1239 881337 4c0519`;

export const PALETTES: readonly { name: string; shades: string[] }[] = PALETTE_TEXT.trim()
  .split("\n")
  .map((line) => {
    const [name, ...hexes] = line.split(" ");
    return { name, shades: hexes.map((hex) => "#" + hex) };
  });
