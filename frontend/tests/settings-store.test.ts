import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import {
  EDITOR_CHANGE_EVENT,
  QUIT_GUARD_CHANGE_EVENT,
  SETTINGS_CHANGE_EVENT,
  SETTINGS_KEY,
  editorName,
  loadAppSettings,
  normalizeAttachmentSettings,
  normalizeEditor,
  normalizeFontSize,
  normalizeTerminalSettings,
  normalizeWebhookPort,
  outputBufferCap,
  readEditor,
  readQuitGuard,
  readTerminalSettings,
  saveAppSettings,
  saveEditor,
  saveQuitGuard,
  terminalViewScrollback,
  writeClipboardDetect,
} from "@/state/settings";

beforeEach(() => localStorage.clear());
afterEach(() => vi.restoreAllMocks());

function stored(): unknown {
  return JSON.parse(localStorage.getItem(SETTINGS_KEY)!);
}

describe("normalisers", () => {
  it.each([
    ["16", 16],
    [9.4, 10],
    [25, 20],
    [-3, 10],
    [0, 14],
    ["", 14],
    ["large", 14],
    [Infinity, 14],
    [15.5, 16],
  ])("fontSize %j reads as %j", (value, expected) => {
    expect(normalizeFontSize(value)).toBe(expected);
  });

  it.each([
    ["8081", 8081],
    [80, 80],
    [65535, 65535],
    [0, 8080],
    [65536, 8080],
    [80.5, 8080],
    ["port", 8080],
    [null, 8080],
  ])("webhookServerPort %j reads as %j", (value, expected) => {
    expect(normalizeWebhookPort(value)).toBe(expected);
  });

  it.each([
    ["50 lines rise to the minimum", { scrollbackLines: 50 }, 100, 524288, 100],
    ["0 is unlimited", { scrollbackLines: 0 }, 0, null, 1_000_000],
    ["null converts to 0, unlimited", { scrollbackLines: null }, 0, null, 1_000_000],
    ["negative gives the default", { scrollbackLines: -1 }, 50000, 12_800_000, 50000],
    ["a word gives the default", { scrollbackLines: "many" }, 50000, 12_800_000, 50000],
    ["1000 lines keep the 512 KiB floor", { scrollbackLines: 1000 }, 1000, 524288, 1000],
    ["fractions are floored", { scrollbackLines: 4000.9 }, 4000, 1_024_000, 4000],
    ["not an object", "junk", 50000, 12_800_000, 50000],
  ])("terminal: %s", (_name, value, lines, cap, rows) => {
    const settings = normalizeTerminalSettings(value);
    expect(settings.scrollbackLines).toBe(lines);
    expect(outputBufferCap(settings)).toBe(cap);
    expect(terminalViewScrollback(settings)).toBe(rows);
  });

  it("keeps a non-empty shell even when the line count is unusable, and reads an empty one as null", () => {
    expect(normalizeTerminalSettings({ scrollbackLines: -5, terminalShell: "zsh" })).toEqual({ scrollbackLines: 50000, terminalShell: "zsh" });
    expect(normalizeTerminalSettings({ terminalShell: "" }).terminalShell).toBeNull();
    expect(normalizeTerminalSettings({ terminalShell: 7 }).terminalShell).toBeNull();
  });

  it.each([
    ["a valid entry is kept", { storage: "project", retentionDays: 3 }, { storage: "project", retentionDays: 3 }],
    ["storage names are exact", { storage: "Project" }, { storage: "appData", retentionDays: 7 }],
    ["days are floored", { retentionDays: 2.9 }, { storage: "appData", retentionDays: 2 }],
    ["negative days", { retentionDays: -1 }, { storage: "appData", retentionDays: 7 }],
    ["0 days (kept for ever)", { retentionDays: 0 }, { storage: "appData", retentionDays: 0 }],
    ["an array", [1, 2], { storage: "appData", retentionDays: 7 }],
    ["null converts to 0 days", { retentionDays: null }, { storage: "appData", retentionDays: 0 }],
    ["empty text converts to 0 days", { retentionDays: "" }, { storage: "appData", retentionDays: 0 }],
    ["digits as text", { retentionDays: "14" }, { storage: "appData", retentionDays: 14 }],
    ["a fraction as text is floored", { retentionDays: " 3.5 " }, { storage: "appData", retentionDays: 3 }],
    ["a word gives the default", { retentionDays: "two weeks" }, { storage: "appData", retentionDays: 7 }],
    ["negative text", { retentionDays: "-2" }, { storage: "appData", retentionDays: 7 }],
    ["missing days", { storage: "project" }, { storage: "project", retentionDays: 7 }],
    ["an object for days", { retentionDays: {} }, { storage: "appData", retentionDays: 7 }],
    ["infinite days", { retentionDays: Infinity }, { storage: "appData", retentionDays: 7 }],
  ])("attachments: %s", (_, value, expected) => {
    expect(normalizeAttachmentSettings(value)).toEqual(expected);
  });

  it("maps an unknown editor to VS Code for both the id and the name", () => {
    expect(normalizeEditor("emacs")).toBe("vscode");
    expect(normalizeEditor("zed")).toBe("zed");
    expect(normalizeEditor("android-studio")).toBe("android-studio");
    // Not offered by the core on this platform, so it counts as unknown wherever it comes from.
    expect(normalizeEditor("xcode")).toBe("vscode");
    expect(normalizeEditor(undefined)).toBe("vscode");
    expect(normalizeEditor(7)).toBe("vscode");
    expect(editorName("emacs")).toBe("VS Code");
    expect(editorName("android-studio")).toBe("Android Studio");
  });
});

describe("loadAppSettings", () => {
  it.each([["[1,2]"], ["null"], ["{not json"], ['"text"']])("returns the shared empty object for %s", (text) => {
    localStorage.setItem(SETTINGS_KEY, text);
    const first = loadAppSettings();
    expect(first).toEqual({});
    expect(Object.isFrozen(first)).toBe(true);
    localStorage.removeItem(SETTINGS_KEY);
    expect(loadAppSettings()).toBe(first);
    expect(readTerminalSettings()).toEqual({ scrollbackLines: 50000, terminalShell: null });
  });

  it("returns the identical object while the stored text is unchanged and a new one after a change", () => {
    localStorage.setItem(SETTINGS_KEY, '{"fontSize":16}');
    const first = loadAppSettings();
    expect(loadAppSettings()).toBe(first);
    localStorage.setItem(SETTINGS_KEY, '{"fontSize":17}');
    expect(loadAppSettings()).not.toBe(first);
    expect(loadAppSettings().fontSize).toBe(17);
  });
});

describe("saveAppSettings", () => {
  it("merges the patch over the stored object, keeps unknown keys and announces the change", () => {
    localStorage.setItem(SETTINGS_KEY, '{"mystery":1,"terminal":{"scrollbackLines":10,"terminalShell":"fish"}}');
    const seen = vi.fn();
    window.addEventListener(SETTINGS_CHANGE_EVENT, seen);
    saveAppSettings({ terminal: { scrollbackLines: 200, terminalShell: null } });
    window.removeEventListener(SETTINGS_CHANGE_EVENT, seen);
    expect(stored()).toEqual({ mystery: 1, terminal: { scrollbackLines: 200, terminalShell: null } });
    expect(seen).toHaveBeenCalledTimes(1);
  });

  it("replaces unparsable text with an object holding only the patch", () => {
    localStorage.setItem(SETTINGS_KEY, "{oops");
    saveAppSettings({ autoSave: false });
    expect(stored()).toEqual({ autoSave: false });
  });

  it("logs a failed write and still announces the change", () => {
    vi.spyOn(Storage.prototype, "setItem").mockImplementation(() => {
      throw new Error("quota");
    });
    const log = vi.spyOn(console, "error").mockImplementation(() => {});
    const seen = vi.fn();
    window.addEventListener(SETTINGS_CHANGE_EVENT, seen);
    saveAppSettings({ autoSave: false });
    window.removeEventListener(SETTINGS_CHANGE_EVENT, seen);
    expect(log).toHaveBeenCalledWith("Error saving settings:", expect.any(Error));
    expect(seen).toHaveBeenCalledTimes(1);
  });
});

describe("per-setting accessors", () => {
  it("write only their key and announce with their own event, not the settings event", () => {
    localStorage.setItem(SETTINGS_KEY, '{"fontSize":12}');
    const events: string[] = [];
    const record = (event: Event) => events.push(event.type);
    for (const name of [SETTINGS_CHANGE_EVENT, EDITOR_CHANGE_EVENT, QUIT_GUARD_CHANGE_EVENT]) window.addEventListener(name, record);
    saveEditor("nonsense");
    saveQuitGuard(false);
    for (const name of [SETTINGS_CHANGE_EVENT, EDITOR_CHANGE_EVENT, QUIT_GUARD_CHANGE_EVENT]) window.removeEventListener(name, record);
    expect(events).toEqual([EDITOR_CHANGE_EVENT, QUIT_GUARD_CHANGE_EVENT]);
    expect(stored()).toEqual({ fontSize: 12, editor: "vscode", confirmQuitWithRunningProcesses: false });
    expect(readEditor()).toBe("vscode");
    expect(readQuitGuard()).toBe(false);
  });

  it("refuse to overwrite unparsable storage: the write fails with a logged error and the text stays", () => {
    localStorage.setItem(SETTINGS_KEY, "{oops");
    const log = vi.spyOn(console, "error").mockImplementation(() => {});
    saveEditor("zed");
    saveQuitGuard(false);
    writeClipboardDetect(false);
    expect(localStorage.getItem(SETTINGS_KEY)).toBe("{oops");
    expect(log.mock.calls.map((call) => call[0])).toEqual(["Error saving editor setting:", "Error saving quit guard setting:"]);
    expect(readEditor()).toBe("vscode");
    expect(readQuitGuard()).toBe(true);
  });
});
