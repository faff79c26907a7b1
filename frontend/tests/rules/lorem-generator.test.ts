// @vitest-environment node
import { describe, expect, it } from "vitest";
import { LOREM_START, THEMES, generateLorem, themePreview, type LoremFormat } from "@/pages/tools/rules/lorem-generator";

/** A fixed replay of numbers in [0, 1), so the tests do not depend on chance. */
function sequence(...values: number[]) {
  let i = 0;
  return () => values[i++ % values.length];
}

describe("lorem themes", () => {
  it.each([
    ["classic", 62, "lorem, ipsum, dolor, sit, amet, consectetur, adipiscing, elit..."],
    ["pirate", 51, "ahoy, matey, treasure, ship, captain, crew, sail, ocean..."],
    ["shakespeare", 51, "thou, thee, thy, thine, wherefore, hither, thither, whence..."],
    ["sci-fi", 50, "quantum, plasma, neural, cybernetic, holographic, antimatter, warp, hyperdrive..."],
    ["food", 48, "delicious, savory, sweet, spicy, tangy, crispy, tender, juicy..."],
    ["fantasy", 48, "magic, spell, enchantment, potion, wizard, sorcerer, witch, dragon..."],
    ["corporate", 46, "synergy, leverage, optimize, streamline, innovate, disrupt, paradigm, framework..."],
  ])("%s has %d words", (id, count, preview) => {
    const theme = THEMES.find((t) => t.id === id)!;
    expect(theme.words).toHaveLength(count);
    expect(themePreview(theme)).toBe(preview);
    expect(theme.words.every((word) => /^[a-z-]+$/.test(word))).toBe(true);
  });
});

describe("lorem text", () => {
  it.each<[LoremFormat, number, (text: string) => number]>([
    ["words", 100, (t) => t.split(" ").length],
    ["sentences", 4, (t) => t.split(". ").length],
    ["list", 3, (t) => t.split("\n").filter((l) => l.startsWith("• ")).length],
    ["paragraphs", 2, (t) => t.split("\n\n").length],
  ])("%s with count %d", (format, count, measure) => {
    expect(measure(generateLorem({ themeId: "pirate", format, count, startWithLorem: false }, sequence(0.3, 0.7, 0.1)))).toBe(count);
  });

  it("makes sentences of 8 to 16 words with a capital and a full stop", () => {
    const shortest = generateLorem({ themeId: "classic", format: "sentences", count: 1, startWithLorem: false }, sequence(0));
    const longest = generateLorem({ themeId: "classic", format: "sentences", count: 1, startWithLorem: false }, sequence(0.999));
    expect(shortest).toBe("Lorem lorem lorem lorem lorem lorem lorem lorem.");
    expect(longest.split(" ")).toHaveLength(16);
  });

  it("starts with the classic sentence only where it applies", () => {
    const options = { themeId: "classic", count: 1, startWithLorem: true };
    expect(generateLorem({ ...options, format: "sentences" })).toBe(LOREM_START.trim());
    expect(generateLorem({ ...options, format: "paragraphs" }).startsWith(LOREM_START)).toBe(true);
    expect(generateLorem({ ...options, format: "words", count: 3 }, sequence(0.5))).not.toContain("Lorem ipsum dolor sit amet,");
    expect(generateLorem({ ...options, themeId: "food", format: "sentences" })).not.toContain("Lorem");
  });
});
