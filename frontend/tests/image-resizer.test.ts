// @vitest-environment node
import { describe, expect, it } from "vitest";
import {
  RESIZE_MODES,
  SIZE_PRESETS,
  cropBoxStyle,
  cropCaption,
  drawnCrop,
  insideCrop,
  movedCrop,
  resizeCall,
  toImagePoint,
} from "@/pages/tools/rules/image-resizer";

const natural = { width: 400, height: 300 };

describe("crop drawing", () => {
  it.each([
    ["left to right", { x: 10, y: 20 }, { x: 110.4, y: 70.5 }, { x: 10, y: 20, width: 100, height: 51 }],
    ["right to left draws the same", { x: 110.4, y: 70.5 }, { x: 10, y: 20 }, { x: 10, y: 20, width: 100, height: 51 }],
    ["half rounds up", { x: 0.5, y: 0.5 }, { x: 10, y: 10 }, { x: 1, y: 1, width: 10, height: 10 }],
    ["past the right edge ends at it", { x: 390, y: 10 }, { x: 400, y: 20 }, { x: 390, y: 10, width: 10, height: 10 }],
    ["past the bottom edge ends at it", { x: 10, y: 200.6 }, { x: 20, y: 300 }, { x: 10, y: 201, width: 10, height: 99 }],
    ["two pixels wide is no crop", { x: 10, y: 10 }, { x: 12, y: 50 }, null],
    ["two pixels high is no crop", { x: 10, y: 10 }, { x: 50, y: 12 }, null],
    ["three by three is a crop", { x: 10, y: 10 }, { x: 13, y: 13 }, { x: 10, y: 10, width: 3, height: 3 }],
  ])("%s", (_name, start, point, crop) => expect(drawnCrop(start, point, natural)).toEqual(crop));
});

describe("crop moving", () => {
  const crop = { x: 50, y: 50, width: 100, height: 80 };
  it.each([
    ["inside", { x: 120, y: 110 }, { x: 20, y: 10 }, { x: 100, y: 100 }],
    ["beyond the left and top", { x: 5, y: 5 }, { x: 20, y: 10 }, { x: 0, y: 0 }],
    ["beyond the right and bottom", { x: 399, y: 299 }, { x: 0, y: 0 }, { x: 300, y: 220 }],
    ["rounded", { x: 120.6, y: 110.4 }, { x: 20, y: 10 }, { x: 101, y: 100 }],
  ])("%s", (_name, point, offset, corner) => expect(movedCrop(crop, point, offset, natural)).toEqual({ ...crop, ...corner }));

  it.each([
    [{ x: 50, y: 50 }, true],
    [{ x: 150, y: 130 }, true],
    [{ x: 100, y: 90 }, true],
    [{ x: 151, y: 90 }, false],
    [{ x: 100, y: 49 }, false],
  ])("point %j inside: %s", (point, inside) => expect(insideCrop(point, crop)).toBe(inside));

  it("no crop contains nothing", () => expect(insideCrop({ x: 1, y: 1 }, null)).toBe(false));
});

describe("pointer mapping", () => {
  it.each([
    [{ x: 100, y: 75 }, { x: 200, y: 150 }],
    [{ x: -10, y: 400 }, { x: 0, y: 300 }],
    [{ x: 250, y: -1 }, { x: 400, y: 0 }],
  ])("offset %j on a half-size image is %j", (offset, point) =>
    expect(toImagePoint(offset, { width: 200, height: 150 }, natural)).toEqual(point),
  );
});

describe("crop texts and placement", () => {
  it("captions with and without a crop and places the box in per cent", () => {
    expect(cropCaption({ x: 3, y: 4, width: 100, height: 50 })).toBe("Crop: 100 × 50 at (3, 4) — drag to move, click outside to redraw");
    expect(cropCaption(null)).toBe("Drag on the image to select a crop region (optional)");
    expect(cropBoxStyle({ x: 100, y: 30, width: 200, height: 150 }, natural)).toEqual({ left: "25%", top: "10%", width: "50%", height: "50%" });
  });
});

describe("resize calls", () => {
  const settings = { mode: "fit" as const, width: 1200, height: 630, scale: 50, quality: 85 };
  it.each([
    ["box modes send the box", settings, null, { input: "/a.png", mode: "fit", quality: 85, width: 1200, height: 630 }],
    ["percent sends the scale only", { ...settings, mode: "percent" as const }, null, { input: "/a.png", mode: "percent", quality: 85, percent: 50 }],
    [
      "a folder and a crop go along",
      { ...settings, mode: "exact" as const, outputDir: "/out" },
      { x: 1, y: 2, width: 3, height: 4 },
      { input: "/a.png", mode: "exact", quality: 85, width: 1200, height: 630, outputDir: "/out", crop: { x: 1, y: 2, width: 3, height: 4 } },
    ],
    ["an emptied input sends 0", { ...settings, width: 0 }, null, { input: "/a.png", mode: "fit", quality: 85, width: 0, height: 630 }],
  ])("%s", (_name, s, crop, call) => {
    const options = resizeCall("/a.png", s, crop);
    expect(options).toEqual(call);
    expect("format" in options).toBe(false);
  });

  it("lists the presets and modes in display order", () => {
    expect(SIZE_PRESETS.map((p) => `${p.label}:${p.mode}`)).toEqual([
      "OG image · 1200×630:fill",
      "Twitter card · 1600×900:fill",
      "YouTube thumb · 1280×720:fill",
      "Instagram · 1080×1080:fill",
      "Icon · 512×512:fit",
    ]);
    expect(RESIZE_MODES.map((m) => m.value)).toEqual(["fit", "fill", "exact", "percent"]);
  });
});
