// The six colour themes. The CSS side of each theme lives in theme.css; this record carries
// what script needs: the picker's texts and preview colours, and the terminal colour set.

export type ThemeId = "industrial" | "mocha" | "arctic" | "phosphor" | "solar" | "graphite";
export type AppearanceMode = "light" | "dark" | "auto";
export type ResolvedAppearance = "light" | "dark";

export interface ThemeSwatch {
  bg: string;
  surface: string;
  fg: string;
  accent: string;
}

export interface TerminalColors {
  background: string;
  foreground: string;
  cursor: string;
  cursorAccent: string;
  selectionBackground: string;
  scrollbarSliderBackground: string;
  scrollbarSliderHoverBackground: string;
  scrollbarSliderActiveBackground: string;
}

export interface ThemeDefinition {
  id: ThemeId;
  name: string;
  tagline: string;
  fonts: { sans: string; mono: string };
  radius: number;
  swatches: { light: ThemeSwatch; dark: ThemeSwatch };
  terminal: TerminalColors;
}

function swatch(bg: string, surface: string, fg: string, accent: string): ThemeSwatch {
  return { bg, surface, fg, accent };
}

function terminal(
  background: string,
  foreground: string,
  cursor: string,
  selectionBackground: string,
  slider: string,
  hover: string,
  active: string,
): TerminalColors {
  return {
    background,
    foreground,
    cursor,
    cursorAccent: background,
    selectionBackground,
    scrollbarSliderBackground: slider,
    scrollbarSliderHoverBackground: hover,
    scrollbarSliderActiveBackground: active,
  };
}

export const themes: readonly ThemeDefinition[] = [
  {
    id: "industrial",
    name: "Industrial Amber",
    tagline: "The original. Brutalist tool-bench, hard edges, amber.",
    fonts: { sans: "Archivo", mono: "Chivo Mono" },
    radius: 0,
    swatches: {
      light: swatch("#ece7dd", "#f7f3ea", "#1c1812", "#ffb224"),
      dark: swatch("#0c0a09", "#161311", "#f0ece4", "#ffb224"),
    },
    terminal: terminal("#0C0A09", "#E7E5E4", "#F59E0B", "#78716C55", "#3d322288", "#6e6250aa", "#6e6250cc"),
  },
  {
    id: "mocha",
    name: "Mocha",
    tagline: "Soft pastels on espresso. Rounded, cosy, Catppuccin-flavoured.",
    fonts: { sans: "Inter", mono: "JetBrains Mono" },
    radius: 8,
    swatches: {
      light: swatch("#e6e9ef", "#eff1f5", "#4c4f69", "#8839ef"),
      dark: swatch("#181825", "#1e1e2e", "#cdd6f4", "#cba6f7"),
    },
    terminal: terminal("#1e1e2e", "#cdd6f4", "#f5e0dc", "#585b7080", "#45475a88", "#585b70aa", "#585b70cc"),
  },
  {
    id: "arctic",
    name: "Arctic",
    tagline: "Cool and flat. Polar night, frost accent, aurora status.",
    fonts: { sans: "IBM Plex Sans", mono: "IBM Plex Mono" },
    radius: 4,
    swatches: {
      light: swatch("#e5e9f0", "#eceff4", "#2e3440", "#3f7f92"),
      dark: swatch("#242933", "#2e3440", "#eceff4", "#88c0d0"),
    },
    terminal: terminal("#2e3440", "#d8dee9", "#88c0d0", "#4c566a80", "#434c5e88", "#4c566aaa", "#4c566acc"),
  },
  {
    id: "phosphor",
    name: "Phosphor",
    tagline: "Green on black. Mono everywhere, scanlines, CRT glow.",
    fonts: { sans: "JetBrains Mono", mono: "JetBrains Mono" },
    radius: 0,
    swatches: {
      light: swatch("#e9efdc", "#f2f6e8", "#10301c", "#0d8f37"),
      dark: swatch("#050806", "#0a110c", "#d6ffdf", "#33ff66"),
    },
    terminal: terminal("#050806", "#8ff0a4", "#33ff66", "#2a5a3680", "#1c332288", "#2a5a36aa", "#2a5a36cc"),
  },
  {
    id: "solar",
    name: "Solar",
    tagline: "Solarized. Deep teal by night, warm cream by day.",
    fonts: { sans: "IBM Plex Sans", mono: "IBM Plex Mono" },
    radius: 3,
    swatches: {
      light: swatch("#eee8d5", "#fdf6e3", "#073642", "#268bd2"),
      dark: swatch("#002b36", "#073642", "#eee8d5", "#268bd2"),
    },
    terminal: terminal("#002b36", "#839496", "#268bd2", "#586e7580", "#0f475688", "#1a5a6aaa", "#1a5a6acc"),
  },
  {
    id: "graphite",
    name: "Graphite",
    tagline: "Monochrome and minimal. Hairlines, zinc, black-and-white accent.",
    fonts: { sans: "Inter", mono: "JetBrains Mono" },
    radius: 6,
    swatches: {
      light: swatch("#f4f4f5", "#fafafa", "#111113", "#111113"),
      dark: swatch("#09090b", "#121214", "#fafafa", "#fafafa"),
    },
    terminal: terminal("#09090b", "#d4d4d8", "#fafafa", "#3a3a4080", "#2a2a2e88", "#3a3a40aa", "#3a3a40cc"),
  },
];

export const DEFAULT_THEME_ID: ThemeId = "industrial";
export const THEME_STORAGE_KEY = "corvexa-theme";
export const APPEARANCE_STORAGE_KEY = "theme";

export function isThemeId(value: unknown): value is ThemeId {
  return typeof value === "string" && themes.some((theme) => theme.id === value);
}

export function isAppearanceMode(value: unknown): value is AppearanceMode {
  return value === "light" || value === "dark" || value === "auto";
}

export function findTheme(id: string): ThemeDefinition {
  return themes.find((theme) => theme.id === id) ?? themes[0];
}

export function resolveAppearance(mode: AppearanceMode, systemPrefersDark: boolean): ResolvedAppearance {
  if (mode === "auto") return systemPrefersDark ? "dark" : "light";
  return mode;
}

export const DARK_QUERY = "(prefers-color-scheme: dark)";

export function systemPrefersDark(): boolean {
  return typeof window.matchMedia === "function" && window.matchMedia(DARK_QUERY).matches;
}

// Stored values are read defensively: storage may throw (disabled, sandboxed) and may hold
// anything a user or an older build put there.
export function readStoredThemeId(): ThemeId {
  try {
    const stored = window.localStorage.getItem(THEME_STORAGE_KEY);
    return isThemeId(stored) ? stored : DEFAULT_THEME_ID;
  } catch {
    return DEFAULT_THEME_ID;
  }
}

export function readStoredAppearance(): AppearanceMode {
  try {
    const stored = window.localStorage.getItem(APPEARANCE_STORAGE_KEY);
    return isAppearanceMode(stored) ? stored : "auto";
  } catch {
    return "auto";
  }
}

// Runs before the first render so that no frame is painted in the wrong theme. A storage
// failure while reading the mode leaves the dark class as the document already has it.
export function applyInitialTheme(root: HTMLElement = document.documentElement): void {
  root.setAttribute("data-theme", readStoredThemeId());
  let mode: AppearanceMode;
  try {
    const stored = window.localStorage.getItem(APPEARANCE_STORAGE_KEY);
    mode = isAppearanceMode(stored) ? stored : "auto";
  } catch {
    return;
  }
  root.classList.toggle("dark", resolveAppearance(mode, systemPrefersDark()) === "dark");
}
