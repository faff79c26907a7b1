// @vitest-environment node
import { describe, expect, it } from "vitest";
import { cssVariables, swatchTitle, tailwindColours } from "@/pages/tools/rules/palette-extractor";

describe("palette exports", () => {
  it("writes CSS variables and Tailwind entries, one line per colour", () => {
    const colours = ["#0c147c", "#fc0404", "#04fc04"];
    expect(cssVariables(colours)).toBe(":root {\n  --color-1: #0c147c;\n  --color-2: #fc0404;\n  --color-3: #04fc04;\n}");
    expect(cssVariables(colours).split("\n")).toHaveLength(5);
    expect(tailwindColours(colours)).toBe(
      "        'palette-1': '#0c147c',\n        'palette-2': '#fc0404',\n        'palette-3': '#04fc04',",
    );
    expect(swatchTitle("#0c147c")).toBe("rgb(12, 20, 124) — click to copy");
  });
});

describe("icon set selection", () => {
  it("appends and removes ids in selection order and labels the button", async () => {
    const { generateLabel, toggleSet, ICON_SETS } = await import("@/pages/tools/rules/icon-generator");
    expect(toggleSet(toggleSet(["favicon", "pwa"], "ios"), "macos")).toEqual(["favicon", "pwa", "ios", "macos"]);
    expect(toggleSet(["favicon", "pwa"], "favicon")).toEqual(["pwa"]);
    expect([generateLabel(0), generateLabel(1), generateLabel(2)]).toEqual(["Generate 0 sets", "Generate 1 set", "Generate 2 sets"]);
    expect(ICON_SETS.map((s) => s.id)).toEqual(["favicon", "pwa", "macos", "windows", "ios", "android", "desktop"]);
  });

  it("names the framework set \"Desktop app\" in the list and in the page header", async () => {
    const { ICON_SETS, ICON_PAGE_DESCRIPTION } = await import("@/pages/tools/rules/icon-generator");
    expect(ICON_SETS.find((s) => s.id === "desktop")?.label).toBe("Desktop app");
    expect(ICON_PAGE_DESCRIPTION).toBe("One 1024×1024 image in — every platform icon set out, including a full Desktop app icons folder");
  });
});
