import { afterEach, describe, expect, it, vi } from "vitest";
import { setTransport } from "@/platform";
import { installFakeCore } from "@/platform/testing/fakeCore";
import { SETTINGS_FILE_NAME, exportSettings } from "./backup";

const live = { appearance: "dark" as const, themeId: "industrial" as const, clipboardDetect: true };

afterEach(() => {
  setTransport(null);
  localStorage.clear();
  vi.restoreAllMocks();
});

describe("exportSettings", () => {
  it("hands the settings text to the page as a download named corvexa-settings.json, asking the core nothing", async () => {
    const core = installFakeCore({});
    const blobs: Blob[] = [];
    URL.createObjectURL ??= () => "";
    URL.revokeObjectURL ??= () => undefined;
    vi.spyOn(URL, "createObjectURL").mockImplementation((blob) => {
      blobs.push(blob as Blob);
      return "blob:settings";
    });
    const clicked: { download: string; href: string; attached: boolean }[] = [];
    vi.spyOn(HTMLAnchorElement.prototype, "click").mockImplementation(function (this: HTMLAnchorElement) {
      clicked.push({ download: this.download, href: this.getAttribute("href") ?? "", attached: this.isConnected });
    });
    exportSettings(live);
    expect(clicked).toEqual([{ download: SETTINGS_FILE_NAME, href: "blob:settings", attached: true }]);
    expect(SETTINGS_FILE_NAME).toBe("corvexa-settings.json");
    const text = await blobs[0].text();
    const written = JSON.parse(text);
    expect(Object.keys(written)[0]).toBe("theme");
    expect(written.theme).toBe("dark");
    expect(text).toContain('\n  "colorTheme": "industrial"');
    expect(core.commands()).toEqual([]);
    expect(document.querySelectorAll("a[download]")).toHaveLength(0);
  });
});
