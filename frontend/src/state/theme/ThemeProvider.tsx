import { createContext, useCallback, useContext, useEffect, useMemo, useState, type ReactNode } from "react";
import { app } from "@/platform";
import {
  APPEARANCE_STORAGE_KEY,
  DARK_QUERY,
  DEFAULT_THEME_ID,
  THEME_STORAGE_KEY,
  findTheme,
  readStoredAppearance,
  readStoredThemeId,
  resolveAppearance,
  systemPrefersDark,
  type AppearanceMode,
  type ResolvedAppearance,
  type ThemeDefinition,
  type ThemeId,
} from "./themes";

export interface ThemeContextValue {
  themeId: ThemeId;
  setThemeId: (id: ThemeId) => void;
  theme: ThemeDefinition;
  appearance: AppearanceMode;
  setAppearance: (mode: AppearanceMode) => void;
  resolvedAppearance: ResolvedAppearance;
}

const fallback: ThemeContextValue = {
  themeId: DEFAULT_THEME_ID,
  setThemeId: () => {},
  theme: findTheme(DEFAULT_THEME_ID),
  appearance: "auto",
  setAppearance: () => {},
  resolvedAppearance: "light",
};

const ThemeContext = createContext<ThemeContextValue | null>(null);

function writeStorage(key: string, value: string): void {
  try {
    window.localStorage.setItem(key, value);
  } catch {
    // A theme that cannot be stored still applies for this session.
  }
}

export function ThemeProvider({ children }: { children: ReactNode }) {
  const [themeId, setThemeState] = useState<ThemeId>(readStoredThemeId);
  const [appearance, setAppearance] = useState<AppearanceMode>(readStoredAppearance);
  const [resolvedAppearance, setResolved] = useState<ResolvedAppearance>(() =>
    resolveAppearance(readStoredAppearance(), systemPrefersDark()),
  );

  useEffect(() => {
    document.documentElement.setAttribute("data-theme", themeId);
  }, [themeId]);

  useEffect(() => {
    const apply = () => {
      const resolved = resolveAppearance(appearance, systemPrefersDark());
      setResolved(resolved);
      document.documentElement.classList.toggle("dark", resolved === "dark");
    };
    apply();
    // A failure leaves the window frame as it is; the page itself is already themed.
    app.setTheme(appearance === "auto" ? null : appearance).catch(() => {});
    writeStorage(APPEARANCE_STORAGE_KEY, appearance);
    if (appearance !== "auto" || typeof window.matchMedia !== "function") return;
    // Only the page follows the system here; the window frame already does, since it was
    // told to follow the system when "auto" was chosen.
    const query = window.matchMedia(DARK_QUERY);
    query.addEventListener("change", apply);
    return () => query.removeEventListener("change", apply);
  }, [appearance]);

  const setThemeId = useCallback((id: ThemeId) => {
    setThemeState(id);
    writeStorage(THEME_STORAGE_KEY, id);
  }, []);

  const value = useMemo<ThemeContextValue>(
    () => ({ themeId, setThemeId, theme: findTheme(themeId), appearance, setAppearance, resolvedAppearance }),
    [themeId, setThemeId, appearance, resolvedAppearance],
  );
  return <ThemeContext.Provider value={value}>{children}</ThemeContext.Provider>;
}

export function useTheme(): ThemeContextValue {
  return useContext(ThemeContext) ?? fallback;
}
