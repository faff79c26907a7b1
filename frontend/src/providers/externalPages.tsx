// Saved websites and favourite sidebar entries. This provides the stored lists and the
// favourite toggle the sidebar needs; adding websites arrives with its settings page.
import { useCallback, useMemo, useState, type ReactNode } from "react";
import { createRequiredContext, useRequiredContext } from "./context";
import { readStoredArray, writeStoredArray } from "./storedList";

export const EXTERNAL_PAGES_KEY = "corvexa-external-pages";
export const FAVORITES_KEY = "corvexa-favorites";

export interface ExternalPage {
  title: string;
  favicon: string;
  url: string;
  id: string;
  addedAt: string;
}

export const FALLBACK_FAVICON =
  "data:image/svg+xml;base64," +
  btoa(
    '<svg xmlns="http://www.w3.org/2000/svg" width="16" height="16" viewBox="0 0 16 16"><path fill="#999999" d="M8 1a7 7 0 1 0 0 14A7 7 0 0 0 8 1zm0 1.5c.6 0 1.4 1.2 1.8 3H6.2c.4-1.8 1.2-3 1.8-3zM5.9 7h4.2a12 12 0 0 1 0 2H5.9a12 12 0 0 1 0-2zm-1.5 0a13 13 0 0 0 0 2H2.6a5.5 5.5 0 0 1 0-2zm7.2 0h1.8a5.5 5.5 0 0 1 0 2h-1.8a13 13 0 0 0 0-2zM6.2 10.5h3.6c-.4 1.8-1.2 3-1.8 3s-1.4-1.2-1.8-3z"/></svg>',
  );

export function truncateLabel(text: string, limit: number): string {
  return text.length > limit ? text.slice(0, limit - 3) + "..." : text;
}

function isExternalPage(value: unknown): value is ExternalPage {
  if (typeof value !== "object" || value === null) return false;
  const page = value as Record<string, unknown>;
  return ["title", "favicon", "url", "id", "addedAt"].every((key) => typeof page[key] === "string");
}

export interface ExternalPagesValue {
  externalPages: ExternalPage[];
  removeExternalPage: (id: string) => void;
}

const ExternalPagesContext = createRequiredContext<ExternalPagesValue>();

export function ExternalPagesProvider({ children }: { children: ReactNode }) {
  const [externalPages, setPages] = useState<ExternalPage[]>(() => readStoredArray(EXTERNAL_PAGES_KEY).filter(isExternalPage));
  const removeExternalPage = useCallback((id: string) => {
    setPages((pages) => {
      if (!pages.some((page) => page.id === id)) return pages;
      const next = pages.filter((page) => page.id !== id);
      writeStoredArray(EXTERNAL_PAGES_KEY, next);
      return next;
    });
  }, []);
  const value = useMemo(() => ({ externalPages, removeExternalPage }), [externalPages, removeExternalPage]);
  return <ExternalPagesContext.Provider value={value}>{children}</ExternalPagesContext.Provider>;
}

export function useExternalPages(): ExternalPagesValue {
  return useRequiredContext(ExternalPagesContext, "useExternalPages", "ExternalPagesProvider");
}

export interface FavoritesValue {
  favorites: string[];
  isFavorite: (id: string) => boolean;
  toggleFavorite: (id: string) => void;
}

const FavoritesContext = createRequiredContext<FavoritesValue>();

export function FavoritesProvider({ children }: { children: ReactNode }) {
  const [favorites, setFavorites] = useState<string[]>(() =>
    readStoredArray(FAVORITES_KEY).filter((id): id is string => typeof id === "string"),
  );
  const toggleFavorite = useCallback((id: string) => {
    setFavorites((list) => {
      const next = list.includes(id) ? list.filter((entry) => entry !== id) : [...list, id];
      writeStoredArray(FAVORITES_KEY, next);
      return next;
    });
  }, []);
  const value = useMemo(
    () => ({ favorites, isFavorite: (id: string) => favorites.includes(id), toggleFavorite }),
    [favorites, toggleFavorite],
  );
  return <FavoritesContext.Provider value={value}>{children}</FavoritesContext.Provider>;
}

export function useFavorites(): FavoritesValue {
  return useRequiredContext(FavoritesContext, "useFavorites", "FavoritesProvider");
}
