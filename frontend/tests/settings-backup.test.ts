import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { setTransport } from "@/platform";
import {
  IMPORT_FAILURE_TEXT,
  IMPORT_SUCCESS_TEXT,
  buildSettingsFile,
  importSettingsText,
  resetSettings,
  settingsFileText,
  type SettingsSinks,
} from "@/shell/settings/backup";
import { applyTerminalSettings, syncQuitGuard } from "@/shell/settings/corePushes";
import { SETTINGS_KEY, writeClipboardDetect } from "@/state/settings";
import { installFakeCore } from "@/platform/testing/fakeCore";

function sinks() {
  const applied: Array<[string, unknown]> = [];
  const value: SettingsSinks = {
    setClipboardDetect: (enabled) => {
      applied.push(["clipboardDetect", enabled]);
      writeClipboardDetect(enabled);
    },
    setThemeId: (id) => applied.push(["colorTheme", id]),
    setAppearance: (mode) => applied.push(["theme", mode]),
  };
  return { value, applied };
}

const storedText = () => localStorage.getItem(SETTINGS_KEY);

beforeEach(() => localStorage.clear());
afterEach(() => {
  setTransport(null);
  vi.restoreAllMocks();
});

describe("export", () => {
  it("writes the thirteen keys in their fixed order with normalised values", () => {
    localStorage.setItem(
      SETTINGS_KEY,
      JSON.stringify({ fontSize: "25", webhookServerPort: 99999, editor: "cursor", terminal: { scrollbackLines: 5 }, extra: true }),
    );
    const file = buildSettingsFile({ appearance: "dark", themeId: "solar", clipboardDetect: false });
    expect(Object.keys(file)).toEqual([
      "theme",
      "colorTheme",
      "defaultTool",
      "editor",
      "autoSave",
      "showNotifications",
      "fontSize",
      "webhookServerPort",
      "webhookServerBindAllInterfaces",
      "attachments",
      "terminal",
      "confirmQuitWithRunningProcesses",
      "clipboardDetect",
    ]);
    expect(file).toMatchObject({
      theme: "dark",
      colorTheme: "solar",
      defaultTool: "home",
      editor: "cursor",
      fontSize: 20,
      webhookServerPort: 8080,
      attachments: { storage: "appData", retentionDays: 7 },
      terminal: { scrollbackLines: 100, terminalShell: null },
      clipboardDetect: false,
    });
    expect(settingsFileText(file)).toContain('\n  "theme": "dark",\n');
  });
});

describe("import", () => {
  it("applies only the appearance when that is all the file holds", async () => {
    installFakeCore();
    const { value, applied } = sinks();
    expect(await importSettingsText('{"theme":"dark"}', value)).toBe(IMPORT_SUCCESS_TEXT);
    expect(applied).toEqual([["theme", "dark"]]);
    expect(storedText()).toBeNull();
  });

  it("normalises what it stores and skips values that fail their test", async () => {
    installFakeCore();
    const { value, applied } = sinks();
    const text = JSON.stringify({
      fontSize: "huge",
      defaultTool: "",
      autoSave: "yes",
      showNotifications: false,
      webhookServerPort: "8081",
      colorTheme: "neon",
      theme: "Dark",
      editor: "emacs",
      confirmQuitWithRunningProcesses: "no",
      clipboardDetect: false,
      unknown: 1,
    });
    expect(await importSettingsText(text, value)).toBe(IMPORT_SUCCESS_TEXT);
    expect(JSON.parse(storedText()!)).toEqual({ fontSize: 14, showNotifications: false, webhookServerPort: 8081, editor: "vscode", clipboardDetect: false });
    expect(applied).toEqual([["clipboardDetect", false]]);
  });

  it("imports an editor the core does not offer here as VS Code, and retention days written as text as that number", async () => {
    await importSettingsText('{"editor":"xcode","attachments":{"storage":"project","retentionDays":"14"}}', sinks().value);
    expect(JSON.parse(storedText()!)).toEqual({ attachments: { storage: "project", retentionDays: 14 }, editor: "vscode" });
  });

  it("pushes an imported terminal setting to the core", async () => {
    const core = installFakeCore({ process_set_output_buffer_cap: () => null, terminal_set_shell: () => null });
    await importSettingsText('{"terminal":{"scrollbackLines":0,"terminalShell":"zsh"}}', sinks().value);
    expect(core.calls).toEqual([
      { cmd: "process_set_output_buffer_cap", args: { bytes: null } },
      { cmd: "terminal_set_shell", args: { id: "zsh" } },
    ]);
  });

  it.each([["[]"], ["null"], ["{broken"], ["42"]])("refuses %s with the format message and applies nothing", async (text) => {
    const { value, applied } = sinks();
    expect(await importSettingsText(text, value)).toBe(IMPORT_FAILURE_TEXT);
    expect(applied).toEqual([]);
    expect(storedText()).toBeNull();
  });
});

describe("reset", () => {
  it("leaves exactly three keys in order, pushes the default terminal settings and resets the theme", async () => {
    localStorage.setItem(SETTINGS_KEY, JSON.stringify({ fontSize: 18, editor: "zed", terminal: { scrollbackLines: 0 }, other: 1 }));
    const core = installFakeCore({ process_set_output_buffer_cap: () => null, terminal_set_shell: () => null });
    const { value, applied } = sinks();
    await resetSettings(value);
    expect(storedText()).toBe('{"clipboardDetect":true,"editor":"vscode","confirmQuitWithRunningProcesses":true}');
    expect(core.calls).toEqual([
      { cmd: "process_set_output_buffer_cap", args: { bytes: 12_800_000 } },
      { cmd: "terminal_set_shell", args: { id: null } },
    ]);
    expect(applied).toEqual([
      ["clipboardDetect", true],
      ["colorTheme", "industrial"],
      ["theme", "auto"],
    ]);
  });
});

describe("pushes to the core", () => {
  it("keep going after a failed push and log it, but stay quiet about commands that do not exist", async () => {
    const log = vi.spyOn(console, "error").mockImplementation(() => {});
    const core = installFakeCore({
      process_set_output_buffer_cap: () => {
        throw new Error("Output buffer cap must be positive");
      },
    });
    await applyTerminalSettings({ scrollbackLines: 1000, terminalShell: "bash" });
    await syncQuitGuard(false);
    expect(core.commands()).toEqual(["process_set_output_buffer_cap", "terminal_set_shell", "app_set_quit_guard"]);
    expect(log).toHaveBeenCalledTimes(1);
    expect(log).toHaveBeenCalledWith("Error applying terminal scrollback setting:", expect.anything());
  });
});
