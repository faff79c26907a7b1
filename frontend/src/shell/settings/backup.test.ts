import { afterEach, describe, expect, it } from "vitest";
import { setTransport } from "@/platform";
import { installFakeCore } from "@/platform/testing/fakeCore";
import { SETTINGS_FILE_NAME, exportFailureText, exportSettings } from "./backup";

const live = { appearance: "dark" as const, themeId: "industrial" as const, clipboardDetect: true };

afterEach(() => {
  setTransport(null);
  localStorage.clear();
});

describe("exportSettings", () => {
  it("asks where to save the file by its name and writes the settings text there", async () => {
    const core = installFakeCore({ "dialog|save": () => "/home/u/Downloads/mine.json", write_text_file: () => null });
    expect(await exportSettings(live)).toBe("/home/u/Downloads/mine.json");
    const [save, write] = core.commands().map((cmd) => core.calls.find((call) => call.cmd === cmd)!.args as Record<string, unknown>);
    expect(save).toEqual({ options: { defaultPath: SETTINGS_FILE_NAME, filters: [{ name: "JSON", extensions: ["json"] }] } });
    expect(write.path).toBe("/home/u/Downloads/mine.json");
    const written = JSON.parse(String(write.content));
    expect(Object.keys(written)[0]).toBe("theme");
    expect(written.theme).toBe("dark");
    expect(String(write.content)).toContain('\n  "colorTheme": "industrial"');
  });

  it("writes nothing when the dialog is cancelled", async () => {
    const core = installFakeCore({ "dialog|save": () => null });
    expect(await exportSettings(live)).toBeNull();
    expect(core.commands()).toEqual(["dialog|save"]);
  });

  it("rejects with the core's error when the write fails, which the page shows", async () => {
    installFakeCore({ "dialog|save": () => "/ro/x.json", write_text_file: () => { throw new Error("Cannot write /ro/x.json: Permission denied"); } });
    const failure = await exportSettings(live).catch((error: unknown) => error);
    expect(exportFailureText(failure)).toBe("Error exporting settings file: Cannot write /ro/x.json: Permission denied");
  });
});
