// Saved websites and favourite sidebar entries, both kept only in local storage.
import { useCallback, useEffect, useMemo, useRef, useState, type ReactNode } from "react";
import { invoke } from "@/platform";
import { createRequiredContext, useRequiredContext } from "./context";
import { writeStoredArray } from "./storedList";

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

export function withScheme(text: string): string {
  return text.startsWith("http://") || text.startsWith("https://") ? text : "https://" + text;
}

export function isValidWebsiteUrl(text: string): boolean {
  try {
    new URL(withScheme(text));
    return true;
  } catch {
    return false;
  }
}

export function hostnameOf(address: string): string {
  try {
    return new URL(address).hostname;
  } catch {
    return "Unknown";
  }
}

export interface PageMetadata {
  title: string;
  favicon: string;
  url: string;
}

export async function fetchPageMetadata(text: string): Promise<PageMetadata> {
  try {
    const answer = await invoke<PageMetadata>("fetch_url_metadata", { url: text });
    return { title: truncateLabel(answer.title, 50), favicon: answer.favicon, url: answer.url };
  } catch (error) {
    console.warn("Failed to fetch metadata for", text, error);
    const url = withScheme(text);
    return { title: hostnameOf(url), favicon: FALLBACK_FAVICON, url };
  }
}

export function newExternalPageId(now = Date.now(), random = Math.random()): string {
  return now.toString(36) + random.toString(36).slice(2);
}

function readExternalPages(): ExternalPage[] {
  const text = window.localStorage.getItem(EXTERNAL_PAGES_KEY);
  if (text === null) return [];
  try {
    const parsed: unknown = JSON.parse(text);
    return Array.isArray(parsed) ? parsed.filter(isExternalPage) : [];
  } catch (error) {
    console.error("Failed to load external pages from storage:", error);
    return [];
  }
}

function writeExternalPages(pages: readonly ExternalPage[]): void {
  try {
    window.localStorage.setItem(EXTERNAL_PAGES_KEY, JSON.stringify(pages));
  } catch (error) {
    console.error("Failed to save external pages to storage:", error);
  }
}

export interface ExternalPagesValue {
  externalPages: ExternalPage[];
  addExternalPage: (text: string) => Promise<ExternalPage>;
  removeExternalPage: (id: string) => void;
}

const ExternalPagesContext = createRequiredContext<ExternalPagesValue>();

export function ExternalPagesProvider({ children }: { children: ReactNode }) {
  const [externalPages, setPages] = useState<ExternalPage[]>(readExternalPages);
  const current = useRef(externalPages);
  current.current = externalPages;
  // Written back once at mount, so unreadable text becomes "[]", and at once on every change,
  // so a reload straight after adding cannot lose the new record.
  useEffect(() => writeExternalPages(current.current), []);
  const addExternalPage = useCallback(async (text: string) => {
    try {
      if (current.current.some((page) => page.url === text)) throw new Error("This URL has already been added");
      const metadata = await fetchPageMetadata(text);
      const page: ExternalPage = { ...metadata, id: newExternalPageId(), addedAt: new Date().toISOString() };
      current.current = [...current.current, page];
      writeExternalPages(current.current);
      setPages(current.current);
      return page;
    } catch (error) {
      throw new Error(error instanceof Error && error.message ? error.message : "Failed to add external page");
    }
  }, []);
  const removeExternalPage = useCallback((id: string) => {
    if (!current.current.some((page) => page.id === id)) return;
    current.current = current.current.filter((page) => page.id !== id);
    writeExternalPages(current.current);
    setPages(current.current);
  }, []);
  const value = useMemo(() => ({ externalPages, addExternalPage, removeExternalPage }), [externalPages, addExternalPage, removeExternalPage]);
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

function readFavorites(): string[] {
  let text: string | null;
  try {
    text = window.localStorage.getItem(FAVORITES_KEY);
    if (text === null) return [];
    const parsed: unknown = JSON.parse(text);
    return Array.isArray(parsed) ? parsed.filter((id): id is string => typeof id === "string") : [];
  } catch (error) {
    console.error("Error loading favorites from localStorage:", error);
    return [];
  }
}

export function FavoritesProvider({ children }: { children: ReactNode }) {
  // Empty for the first render and read right after mounting; unreadable text is reported and
  // leaves the list empty (it is replaced only when the user next toggles an entry).
  const [favorites, setFavorites] = useState<string[]>([]);
  useEffect(() => {
    setFavorites(readFavorites());
  }, []);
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
