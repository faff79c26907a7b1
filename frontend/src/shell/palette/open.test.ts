import { describe, expect, it } from "vitest";
import { OPEN_COMMAND_PALETTE_EVENT, openCommandPalette, paletteShortcutLabel } from "./open";

describe("opening the palette from elsewhere", () => {
  it("dispatches the palette's window event", () => {
    let seen = 0;
    const onOpen = () => (seen += 1);
    window.addEventListener("corvexa:open-command-palette", onOpen);
    openCommandPalette();
    window.removeEventListener("corvexa:open-command-palette", onOpen);
    expect(OPEN_COMMAND_PALETTE_EVENT).toBe("corvexa:open-command-palette");
    expect(seen).toBe(1);
  });

  it.each([
    [true, "⌘K"],
    [false, "Ctrl+K"],
  ])("labels the shortcut on macOS %s as %s", (mac, label) => {
    expect(paletteShortcutLabel(mac)).toBe(label);
  });
});
