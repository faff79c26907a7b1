// A tool page's inputs, kept while "Auto-save work in progress" is on: they come back when the user
// returns to the page and, through local storage, after a restart. Every field says where it may be
// kept, and the disk is the exception: only a field that holds a document or a setting is declared
// `keep: "disk"`; every other field (anything that can hold a credential: an address with a user or
// query values, a hook address, a token, a key, a PEM text, a password, headers, a text to hash or
// encode) is `keep: "session"`, held in this module's memory only, so it lasts the session and is
// never written to disk. Each page has one storage entry, bounded so that one pasted document cannot
// fill the origin's quota; a disk field too big for it is held in memory as well. With the setting
// off a page starts from its initial values and keeps nothing.
import { useCallback, useEffect, useRef, useState, type SetStateAction } from "react";
import { booleanOr, loadAppSettings } from "./settings";

export const PAGE_STATE_PREFIX = "corvexa-page-state:";
/** The most a page's entry in local storage holds, in UTF-16 code units of its JSON text. */
export const PAGE_STATE_LIMIT = 64 * 1024;

type Fields = Record<string, unknown>;

const memory = new Map<string, Fields>();

function autoSaveOn(): boolean {
  try {
    return booleanOr(loadAppSettings().autoSave, true);
  } catch {
    return true;
  }
}

function storedFields(pageId: string): Fields {
  try {
    const parsed: unknown = JSON.parse(localStorage.getItem(PAGE_STATE_PREFIX + pageId) ?? "{}");
    return parsed !== null && typeof parsed === "object" && !Array.isArray(parsed) ? (parsed as Fields) : {};
  } catch {
    return {};
  }
}

function writeStored(pageId: string, fields: Fields): void {
  try {
    if (Object.keys(fields).length === 0) localStorage.removeItem(PAGE_STATE_PREFIX + pageId);
    else localStorage.setItem(PAGE_STATE_PREFIX + pageId, JSON.stringify(fields));
  } catch {
    // A full or refused storage leaves the value in memory, where it was kept as well.
  }
}

/** Forgets every page's kept inputs (the setting turned off). */
export function forgetPageStates(): void {
  memory.clear();
  try {
    for (const key of Object.keys(localStorage)) if (key.startsWith(PAGE_STATE_PREFIX)) localStorage.removeItem(key);
  } catch {
    // Nothing was kept where nothing can be read.
  }
}

function forgetPage(pageId: string): void {
  memory.delete(pageId);
  writeStored(pageId, {});
}

function keep(pageId: string, field: string, value: unknown, where: KeptIn): void {
  const held = memory.get(pageId) ?? {};
  held[field] = value;
  memory.set(pageId, held);
  const stored = storedFields(pageId);
  delete stored[field];
  // A string longer than the whole entry may hold cannot fit: it is not written out to find that out
  // (a held document of megabytes would be copied once per change for nothing).
  const fits = !(typeof value === "string" && value.length > PAGE_STATE_LIMIT);
  if (where === "disk" && fits) {
    const candidate = { ...stored, [field]: value };
    if (JSON.stringify(candidate).length <= PAGE_STATE_LIMIT) {
      writeStored(pageId, candidate);
      return;
    }
  }
  writeStored(pageId, stored);
}

// A kept value is used only when it has the initial value's shape, so an entry from an older page
// or edited by hand cannot put a wrong type into a page.
function sameShape(value: unknown, initial: unknown): boolean {
  if (Array.isArray(initial)) return Array.isArray(value);
  return typeof value === typeof initial && (value === null) === (initial === null);
}

function restored<T>(pageId: string, field: string, initial: T, where: KeptIn): T {
  const held = memory.get(pageId);
  if (held && field in held && sameShape(held[field], initial)) return held[field] as T;
  const stored = storedFields(pageId);
  if (!(field in stored)) return initial;
  if (where === "session") {
    // Written by an older build that kept this field on disk: it is taken off the disk, not used.
    delete stored[field];
    writeStored(pageId, stored);
    return initial;
  }
  return sameShape(stored[field], initial) ? (stored[field] as T) : initial;
}

/** "disk": a document or a setting, written to local storage; "session": kept in memory only. */
export type KeptIn = "disk" | "session";

export interface PersistentOptions {
  /** Where the field may be kept; required, so that no field reaches the disk by default. */
  keep: KeptIn;
  /** False when the page was opened with a value of its own (a pasted suggestion), which wins. */
  restore?: boolean;
}

export function usePersistentState<T>(
  pageId: string,
  field: string,
  initial: T | (() => T),
  { keep: where, restore = true }: PersistentOptions,
): [T, (next: SetStateAction<T>) => void] {
  const enabled = useRef(autoSaveOn());
  if (!enabled.current) forgetPage(pageId);
  const [value, setValue] = useState<T>(() => {
    const start = typeof initial === "function" ? (initial as () => T)() : initial;
    return enabled.current && restore ? restored(pageId, field, start, where) : start;
  });
  const first = useRef(true);
  useEffect(() => {
    // The first value is what the page starts with; writing it would only copy it back.
    if (first.current && restore) {
      first.current = false;
      return;
    }
    first.current = false;
    if (enabled.current) keep(pageId, field, value, where);
  }, [pageId, field, value, where, restore]);
  const set = useCallback((next: SetStateAction<T>) => setValue(next), []);
  return [value, set];
}
