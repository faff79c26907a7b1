// The user's preferences: one JSON object in local storage under "corvexa-settings". Every
// reader normalises what it reads, so a damaged or hand-edited entry never breaks a page.
import { useSyncExternalStore } from "react";

export const SETTINGS_KEY = "corvexa-settings";
export const SETTINGS_CHANGE_EVENT = "corvexa-settings-change";
export const EDITOR_CHANGE_EVENT = "corvexa-editor-change";
export const QUIT_GUARD_CHANGE_EVENT = "corvexa-quit-guard-change";

export interface TerminalSettings {
  scrollbackLines: number;
  terminalShell: string | null;
}

export type AttachmentStorage = "appData" | "project";

export interface AttachmentSettings {
  storage: AttachmentStorage;
  retentionDays: number;
}

export interface AppSettings {
  defaultTool?: unknown;
  autoSave?: unknown;
  showNotifications?: unknown;
  clipboardDetect?: unknown;
  fontSize?: unknown;
  webhookServerPort?: unknown;
  webhookServerBindAllInterfaces?: unknown;
  editor?: unknown;
  terminal?: unknown;
  attachments?: unknown;
  confirmQuitWithRunningProcesses?: unknown;
  [key: string]: unknown;
}

export const editors = [
  { id: "vscode", name: "VS Code" },
  { id: "vscode-insiders", name: "VS Code Insiders" },
  { id: "cursor", name: "Cursor" },
  { id: "windsurf", name: "Windsurf" },
  { id: "zed", name: "Zed" },
  { id: "sublime", name: "Sublime Text" },
  { id: "webstorm", name: "WebStorm" },
  { id: "intellij", name: "IntelliJ IDEA" },
  { id: "phpstorm", name: "PhpStorm" },
  { id: "pycharm", name: "PyCharm" },
  { id: "rustrover", name: "RustRover" },
  { id: "goland", name: "GoLand" },
  { id: "android-studio", name: "Android Studio" },
  { id: "xcode", name: "Xcode" },
] as const;

// "xcode" stays in the table (it is shared with the core), but the core does not offer it on this
// platform, where the launcher of that name is another program: stored or imported, it reads as
// unknown, so opening a project never asks the core for an editor it refuses.
export const offeredEditors = editors.filter((editor) => editor.id !== "xcode");

export const DEFAULT_FONT_SIZE = 14;
export const DEFAULT_WEBHOOK_PORT = 8080;
export const DEFAULT_SCROLLBACK_LINES = 50000;
export const MIN_SCROLLBACK_LINES = 100;
export const MIN_OUTPUT_BUFFER_CAP = 524288;
export const BYTES_PER_SCROLLBACK_LINE = 256;
export const UNLIMITED_VIEW_ROWS = 1_000_000;
export const DEFAULT_RETENTION_DAYS = 7;

// ---- normalisers -------------------------------------------------------------------------

export function booleanOr(value: unknown, fallback: boolean): boolean {
  return typeof value === "boolean" ? value : fallback;
}

export function normalizeFontSize(value: unknown): number {
  const n = Number(value);
  if (!Number.isFinite(n) || n === 0) return DEFAULT_FONT_SIZE;
  return Math.min(20, Math.max(10, Math.round(n)));
}

export function normalizeWebhookPort(value: unknown): number {
  const n = Number(value);
  return Number.isInteger(n) && n >= 1 && n <= 65535 ? n : DEFAULT_WEBHOOK_PORT;
}

export function normalizeDefaultTool(value: unknown): string {
  return typeof value === "string" && value !== "" ? value : "home";
}

export function normalizeEditor(value: unknown): string {
  return offeredEditors.some((editor) => editor.id === value) ? (value as string) : "vscode";
}

export function editorName(id: string): string {
  return editors.find((editor) => editor.id === id)?.name ?? "VS Code";
}

export function normalizeTerminalSettings(value: unknown): TerminalSettings {
  const source = isPlainObject(value) ? value : {};
  const shell = source.terminalShell;
  const terminalShell = typeof shell === "string" && shell !== "" ? shell : null;
  const lines = Number(source.scrollbackLines);
  if (!Number.isFinite(lines) || lines < 0) {
    return { scrollbackLines: DEFAULT_SCROLLBACK_LINES, terminalShell };
  }
  const floored = Math.floor(lines);
  return { scrollbackLines: floored === 0 ? 0 : Math.max(MIN_SCROLLBACK_LINES, floored), terminalShell };
}

export function normalizeAttachmentSettings(value: unknown): AttachmentSettings {
  const source = isPlainObject(value) ? value : {};
  // Converted like a typed number, so "14" from an import keeps files for 14 days rather than
  // falling back to the default and letting the purge at start delete them sooner.
  const days = Number(source.retentionDays);
  return {
    storage: source.storage === "project" ? "project" : "appData",
    retentionDays: Number.isFinite(days) && days >= 0 ? Math.floor(days) : DEFAULT_RETENTION_DAYS,
  };
}

// The core keeps a byte cap per process; null means unlimited.
export function outputBufferCap(settings: TerminalSettings): number | null {
  if (settings.scrollbackLines === 0) return null;
  return Math.max(MIN_OUTPUT_BUFFER_CAP, settings.scrollbackLines * BYTES_PER_SCROLLBACK_LINE);
}

export function terminalViewScrollback(settings: TerminalSettings): number {
  return settings.scrollbackLines === 0 ? UNLIMITED_VIEW_ROWS : settings.scrollbackLines;
}

function isPlainObject(value: unknown): value is Record<string, unknown> {
  return typeof value === "object" && value !== null && !Array.isArray(value);
}

// ---- whole-object access ------------------------------------------------------------------

const EMPTY: AppSettings = Object.freeze({});
let cachedText: string | null = null;
let cachedObject: AppSettings = EMPTY;

function readText(): string | null {
  try {
    return window.localStorage.getItem(SETTINGS_KEY);
  } catch {
    return null;
  }
}

// The external-store hook needs an identical snapshot between changes, so the parsed object
// is cached against the raw text it came from and parsing happens only when the text changed.
export function loadAppSettings(): AppSettings {
  const text = readText();
  if (text === cachedText) return cachedObject;
  cachedText = text;
  cachedObject = EMPTY;
  if (text !== null) {
    try {
      const parsed: unknown = JSON.parse(text);
      if (isPlainObject(parsed)) cachedObject = parsed;
    } catch {
      // Unparsable text reads as defaults; it is replaced by the next save.
    }
  }
  return cachedObject;
}

function dispatch(name: string): void {
  window.dispatchEvent(new Event(name));
}

export function saveAppSettings(patch: Partial<AppSettings>): void {
  try {
    window.localStorage.setItem(SETTINGS_KEY, JSON.stringify({ ...loadAppSettings(), ...patch }));
  } catch (error) {
    console.error("Error saving settings:", error);
  }
  // Dispatched even after a failed write so that pages re-read what is really stored.
  dispatch(SETTINGS_CHANGE_EVENT);
}

export function clearAppSettings(): void {
  try {
    window.localStorage.removeItem(SETTINGS_KEY);
  } catch (error) {
    console.error("Error clearing settings:", error);
  }
  dispatch(SETTINGS_CHANGE_EVENT);
}

function subscribeTo(events: string[]) {
  return (onChange: () => void) => {
    for (const name of events) window.addEventListener(name, onChange);
    return () => {
      for (const name of events) window.removeEventListener(name, onChange);
    };
  };
}

const subscribeSettings = subscribeTo([SETTINGS_CHANGE_EVENT, "storage"]);

export function useAppSettings(): AppSettings {
  return useSyncExternalStore(subscribeSettings, loadAppSettings, loadAppSettings);
}

// ---- per-setting accessors ----------------------------------------------------------------

// These read the raw object and write it back with one key changed. Unlike loadAppSettings
// they let a parse failure through, so that unreadable storage is never silently replaced by
// an object holding a single key.
function readRaw(): Record<string, unknown> {
  const text = window.localStorage.getItem(SETTINGS_KEY);
  if (text === null) return {};
  const parsed: unknown = JSON.parse(text);
  return isPlainObject(parsed) ? parsed : {};
}

function writeKey(key: string, value: unknown): void {
  window.localStorage.setItem(SETTINGS_KEY, JSON.stringify({ ...readRaw(), [key]: value }));
}

function safeRead<T>(read: () => T, fallback: T): T {
  try {
    return read();
  } catch {
    return fallback;
  }
}

export function readEditor(): string {
  return safeRead(() => normalizeEditor(readRaw().editor), "vscode");
}

export function saveEditor(id: string): void {
  try {
    writeKey("editor", normalizeEditor(id));
  } catch (error) {
    console.error("Error saving editor setting:", error);
  }
  dispatch(EDITOR_CHANGE_EVENT);
}

export function useEditor(): string {
  return useSyncExternalStore(subscribeTo([EDITOR_CHANGE_EVENT, "storage"]), readEditor, readEditor);
}

export function readQuitGuard(): boolean {
  return safeRead(() => booleanOr(readRaw().confirmQuitWithRunningProcesses, true), true);
}

export function saveQuitGuard(enabled: boolean): void {
  try {
    writeKey("confirmQuitWithRunningProcesses", typeof enabled === "boolean" ? enabled : true);
  } catch (error) {
    console.error("Error saving quit guard setting:", error);
  }
  dispatch(QUIT_GUARD_CHANGE_EVENT);
}

export function useQuitGuard(): boolean {
  return useSyncExternalStore(subscribeTo([QUIT_GUARD_CHANGE_EVENT, "storage"]), readQuitGuard, readQuitGuard);
}

export function readTerminalSettings(): TerminalSettings {
  return normalizeTerminalSettings(loadAppSettings().terminal);
}

export function readAttachmentSettings(): AttachmentSettings {
  return normalizeAttachmentSettings(loadAppSettings().attachments);
}

// The clipboard switch writes its key without an event: its provider holds the live value.
// While the stored text is unreadable the write is dropped.
export function readClipboardDetect(): boolean {
  return loadAppSettings().clipboardDetect !== false;
}

export function writeClipboardDetect(enabled: boolean): void {
  try {
    writeKey("clipboardDetect", enabled);
  } catch {
    // Dropped on purpose; see above.
  }
}
