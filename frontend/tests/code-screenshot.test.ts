// @vitest-environment node
import { describe, expect, it } from "vitest";
import { highlightCode } from "@/pages/tools/code-screenshot/highlight";
import { BACKGROUNDS, LANGUAGES, SAMPLE_CODE, THEMES, backgroundOf, base64Of, bytesOf } from "@/pages/tools/rules/code-screenshot";

describe("code screenshot choices", () => {
  it("offers the languages, themes and backgrounds in order, and the sample", () => {
    expect(LANGUAGES).toHaveLength(22);
    expect([LANGUAGES[0], LANGUAGES[10], LANGUAGES[21]]).toEqual(["typescript", "csharp", "plaintext"]);
    expect(THEMES).toEqual(["github-dark", "github-light", "dracula", "nord", "one-dark-pro", "monokai", "catppuccin-mocha", "solarized-light"]);
    expect(BACKGROUNDS.map((b) => b.id)).toEqual(["candy", "ocean", "forest", "dusk", "mono", "none"]);
    expect(backgroundOf("ocean")).toBe("linear-gradient(135deg, #667eea 0%, #64b3f4 100%)");
    expect(backgroundOf("none")).toBe("transparent");
    expect(SAMPLE_CODE.split("\n")).toHaveLength(6);
    expect(SAMPLE_CODE.endsWith("}")).toBe(true);
  });
});

describe("exported pictures", () => {
  it("takes the text after the first comma and decodes it", () => {
    expect(base64Of("data:image/png;base64,iVBORw0K,GgA=")).toBe("iVBORw0K,GgA=");
    expect(Array.from(bytesOf("data:image/png;base64,iVBORw=="))).toEqual([0x89, 0x50, 0x4e, 0x47]);
    expect(() => base64Of("no address")).toThrow("Export gave no data address");
  });
});

describe("highlighting", () => {
  it.each(
    LANGUAGES.map((language, i) => [language, THEMES[i % THEMES.length]]),
  )("%s in %s", async (language, theme) => {
    const html = await highlightCode("x = 1", language, theme);
    expect(html).toMatch(new RegExp(`^<pre class="shiki ${theme}"`));
    expect(html).toContain("x");
  });

  it("escapes the code and colours tokens", async () => {
    const html = await highlightCode('const a = "<b>";', "typescript", "github-dark");
    expect(html).toContain("&#x3C;b>");
    expect(html).not.toContain("<b>");
    expect(new Set([...html.matchAll(/color:(#[0-9A-Fa-f]+)/g)].map((m) => m[1])).size).toBeGreaterThan(2);
  });

  it("fails with the highlighter's message for a name it does not have", async () => {
    await expect(highlightCode("x", "cobol-2099", "github-dark")).rejects.toThrow(/cobol-2099/);
    await expect(highlightCode("x", "typescript", "no-such-theme")).rejects.toThrow(/no-such-theme/);
  });
});
