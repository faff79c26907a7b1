// Export, import and reset of the settings file "corvexa-settings.json".
import { isAppearanceMode, isThemeId, type AppearanceMode, type ThemeId } from "@/state/theme/themes";
import { applyTerminalSettings } from "./corePushes";
import {
  booleanOr,
  clearAppSettings,
  loadAppSettings,
  normalizeAttachmentSettings,
  normalizeDefaultTool,
  normalizeEditor,
  normalizeFontSize,
  normalizeTerminalSettings,
  normalizeWebhookPort,
  readEditor,
  readQuitGuard,
  saveAppSettings,
  saveEditor,
  saveQuitGuard,
  type AppSettings,
  type AttachmentSettings,
  type TerminalSettings,
} from "@/state/settings";

export const SETTINGS_FILE_NAME = "corvexa-settings.json";
export const IMPORT_SUCCESS_TEXT = "Settings imported successfully!";
export const IMPORT_FAILURE_TEXT = "Error importing settings file. Please check the file format.";
export const RESET_CONFIRM_TEXT = "Are you sure you want to reset all settings to default values?";
export const RESET_DONE_TEXT = "Settings have been reset to default values.";

// The live values that are not kept in the settings object.
export interface LiveAppearance {
  appearance: AppearanceMode;
  themeId: ThemeId;
  clipboardDetect: boolean;
}

// Where an import or a reset sends the values that live outside the settings object.
export interface SettingsSinks {
  setClipboardDetect: (enabled: boolean) => void;
  setThemeId: (id: ThemeId) => void;
  setAppearance: (mode: AppearanceMode) => void;
}

export interface SettingsFile {
  theme: AppearanceMode;
  colorTheme: ThemeId;
  defaultTool: string;
  editor: string;
  autoSave: boolean;
  showNotifications: boolean;
  fontSize: number;
  webhookServerPort: number;
  webhookServerBindAllInterfaces: boolean;
  attachments: AttachmentSettings;
  terminal: TerminalSettings;
  confirmQuitWithRunningProcesses: boolean;
  clipboardDetect: boolean;
}

export function buildSettingsFile(live: LiveAppearance, settings: AppSettings = loadAppSettings()): SettingsFile {
  return {
    theme: live.appearance,
    colorTheme: live.themeId,
    defaultTool: normalizeDefaultTool(settings.defaultTool),
    editor: readEditor(),
    autoSave: booleanOr(settings.autoSave, true),
    showNotifications: booleanOr(settings.showNotifications, true),
    fontSize: normalizeFontSize(settings.fontSize),
    webhookServerPort: normalizeWebhookPort(settings.webhookServerPort),
    webhookServerBindAllInterfaces: booleanOr(settings.webhookServerBindAllInterfaces, false),
    attachments: normalizeAttachmentSettings(settings.attachments),
    terminal: normalizeTerminalSettings(settings.terminal),
    confirmQuitWithRunningProcesses: readQuitGuard(),
    clipboardDetect: live.clipboardDetect,
  };
}

export function settingsFileText(file: SettingsFile): string {
  return JSON.stringify(file, null, 2);
}

// Handed to the page as a download: the browser saves it by itself, the window asks where through
// its own save dialog.
export function exportSettings(live: LiveAppearance): void {
  const text = settingsFileText(buildSettingsFile(live));
  const url = URL.createObjectURL(new Blob([text], { type: "application/json" }));
  const link = document.createElement("a");
  link.href = url;
  link.download = SETTINGS_FILE_NAME;
  link.style.display = "none";
  document.body.appendChild(link);
  link.click();
  link.remove();
  // The download has taken the data by the next task; the address is not needed after it.
  setTimeout(() => URL.revokeObjectURL(url), 0);
}

export function parseSettingsFile(text: string): Record<string, unknown> {
  const parsed: unknown = JSON.parse(text);
  if (typeof parsed !== "object" || parsed === null || Array.isArray(parsed)) {
    throw new Error("Settings file must contain a JSON object");
  }
  return parsed as Record<string, unknown>;
}

export async function importSettings(file: Record<string, unknown>, sinks: SettingsSinks): Promise<void> {
  const patch: Partial<AppSettings> = {};
  if (typeof file.defaultTool === "string" && file.defaultTool !== "") patch.defaultTool = file.defaultTool;
  for (const key of ["autoSave", "showNotifications", "webhookServerBindAllInterfaces"] as const) {
    if (typeof file[key] === "boolean") patch[key] = file[key];
  }
  if ("fontSize" in file) patch.fontSize = normalizeFontSize(file.fontSize);
  if ("webhookServerPort" in file) patch.webhookServerPort = normalizeWebhookPort(file.webhookServerPort);
  if ("attachments" in file) patch.attachments = normalizeAttachmentSettings(file.attachments);
  const terminal = "terminal" in file ? normalizeTerminalSettings(file.terminal) : null;
  if (terminal) patch.terminal = terminal;
  if (Object.keys(patch).length > 0) saveAppSettings(patch);
  if (terminal) await applyTerminalSettings(terminal);
  if ("editor" in file) saveEditor(normalizeEditor(file.editor));
  if (typeof file.confirmQuitWithRunningProcesses === "boolean") saveQuitGuard(file.confirmQuitWithRunningProcesses);
  if (typeof file.clipboardDetect === "boolean") sinks.setClipboardDetect(file.clipboardDetect);
  if (isThemeId(file.colorTheme)) sinks.setThemeId(file.colorTheme);
  if (isAppearanceMode(file.theme)) sinks.setAppearance(file.theme);
}

// Applies a file's text and answers the message the user sees.
export async function importSettingsText(text: string, sinks: SettingsSinks): Promise<string> {
  let file: Record<string, unknown>;
  try {
    file = parseSettingsFile(text);
  } catch {
    return IMPORT_FAILURE_TEXT;
  }
  await importSettings(file, sinks);
  return IMPORT_SUCCESS_TEXT;
}

export async function resetSettings(sinks: SettingsSinks): Promise<void> {
  clearAppSettings();
  sinks.setClipboardDetect(true);
  saveEditor("vscode");
  saveQuitGuard(true);
  await applyTerminalSettings(normalizeTerminalSettings({}));
  sinks.setThemeId("industrial");
  sinks.setAppearance("auto");
}
