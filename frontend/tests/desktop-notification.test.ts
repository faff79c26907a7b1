import { afterEach, describe, expect, it, vi } from "vitest";

const invoke = vi.fn(async (_cmd: string, _args?: unknown) => ({ clickEvents: true }));
vi.mock("@/platform", async (original) => ({ ...(await original<typeof import("@/platform")>()), invoke }));

const { showDesktopNotification } = await import("@/shell/attention/AttentionNotifier");
const { SETTINGS_KEY } = await import("@/state/settings");

afterEach(() => {
  localStorage.clear();
  invoke.mockClear();
});

describe("desktop notifications follow \"Show notifications\"", () => {
  it.each([
    ["on by default", null, 1],
    ["on", { showNotifications: true }, 1],
    ["off", { showNotifications: false }, 0],
  ])("%s", async (_name, settings, calls) => {
    if (settings) localStorage.setItem(SETTINGS_KEY, JSON.stringify(settings));
    await showDesktopNotification("Agent waiting", "Session 1", "s-1");
    expect(invoke.mock.calls.filter(([cmd]) => cmd === "show_notification")).toHaveLength(calls);
  });
});
