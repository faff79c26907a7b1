// @vitest-environment node
import { describe, expect, it } from "vitest";
import { INITIAL_COLOUR, PALETTES, SHADES, notations, parseColour, pickAt, type ColourField, type Rgb } from "@/pages/tools/rules/color-picker";

const rgb = (r: number, g: number, b: number): Rgb => ({ r, g, b });

describe("colour notations", () => {
  it.each([
    [INITIAL_COLOUR, { hex: "#4A90E2", rgb: "74, 144, 226", hsl: "212, 72%, 59%", oklch: "0.65 0.14 253.09" }],
    [rgb(255, 255, 255), { hex: "#FFFFFF", rgb: "255, 255, 255", hsl: "0, 0%, 100%", oklch: "1 0 263.28" }],
    [rgb(0, 0, 0), { hex: "#000000", rgb: "0, 0, 0", hsl: "0, 0%, 0%", oklch: "0 0 0" }],
  ])("writes %j", (colour, texts) => {
    expect(notations(colour)).toEqual(texts);
  });

  it.each<[ColourField, string, Rgb | null]>([
    ["hex", "4a90e2", rgb(74, 144, 226)],
    ["hex", "#fff", null],
    ["rgb", "74px, 144, 226", rgb(74, 144, 226)],
    ["rgb", "1, 2, 3, 4", null],
    ["rgb", "1 2 3", null],
    ["rgb", "256, 0, 0", null],
    ["hsl", "212, 72, 59", rgb(75, 145, 226)],
    ["hsl", "0, 0%, 100%", rgb(255, 255, 255)],
    ["hsl", "361, 0, 0", null],
    // Reading back the rounded text of the starting colour does not give the starting colour.
    ["oklch", "0.65 0.14 253.09", rgb(76, 144, 225)],
    ["oklch", "0.65, 0.14,253.09", rgb(76, 144, 225)],
    ["oklch", " 0.65 0.14 253.09", null],
    ["oklch", "1.2 0 0", null],
  ])("%s reads %j", (field, text, colour) => {
    expect(parseColour(field, text)).toEqual(colour);
  });

  it("rewrites an accepted HSL text without the optional percent signs", () => {
    expect(notations(parseColour("hsl", "212, 72, 59")!).hsl).toBe("212, 72%, 59%");
  });

  it("picks the colour painted under the pointer at any displayed size", () => {
    expect(pickAt(0, 100, 300, 200)).toEqual(rgb(255, 0, 0));
    expect(pickAt(600, 0, 600, 400)).toEqual(rgb(255, 255, 255));
    expect(pickAt(599, 200, 600, 400)).toEqual(rgb(255, 0, 3));
  });

  it("holds 22 palettes of eleven shades", () => {
    expect(PALETTES).toHaveLength(22);
    expect(PALETTES.every((p) => p.shades.length === SHADES.length)).toBe(true);
    expect(PALETTES[0].shades[0]).toBe("#f8fafc");
    expect(PALETTES.find((p) => p.name === "blue")!.shades[5]).toBe("#3b82f6");
    expect(PALETTES.at(-1)!.shades[10]).toBe("#4c0519");
  });
});
