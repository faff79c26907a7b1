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
