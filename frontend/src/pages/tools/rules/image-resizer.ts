// The resize page's presets and modes, the options of one call, and the crop rectangle's geometry
// in source pixels.
import type { CropRect, ResizeOptions } from "../image-tools/images";

export type ResizeMode = ResizeOptions["mode"];

export const SIZE_PRESETS: { label: string; width: number; height: number; mode: ResizeMode }[] = [
  { label: "OG image · 1200×630", width: 1200, height: 630, mode: "fill" },
  { label: "Twitter card · 1600×900", width: 1600, height: 900, mode: "fill" },
  { label: "YouTube thumb · 1280×720", width: 1280, height: 720, mode: "fill" },
  { label: "Instagram · 1080×1080", width: 1080, height: 1080, mode: "fill" },
  { label: "Icon · 512×512", width: 512, height: 512, mode: "fit" },
];

export const RESIZE_MODES: { label: string; value: ResizeMode; hint: string }[] = [
  { label: "Fit", value: "fit", hint: "inside box, keep aspect" },
  { label: "Fill", value: "fill", hint: "cover box, center-crop" },
  { label: "Exact", value: "exact", hint: "stretch to size" },
  { label: "Scale %", value: "percent", hint: "relative scale" },
];

export interface ResizeSettings {
  mode: ResizeMode;
  width: number;
  height: number;
  scale: number;
  quality: number;
  outputDir?: string;
}

// The options of the call for one file; the crop goes only with a single listed file.
export function resizeCall(input: string, settings: ResizeSettings, crop: CropRect | null): ResizeOptions {
  const options: ResizeOptions = { input, mode: settings.mode, quality: settings.quality };
  if (settings.outputDir) options.outputDir = settings.outputDir;
  if (settings.mode === "percent") options.percent = settings.scale;
  else {
    options.width = settings.width;
    options.height = settings.height;
  }
  if (crop) options.crop = crop;
  return options;
}

export interface Point {
  x: number;
  y: number;
}

export interface Size {
  width: number;
  height: number;
}

const clamp = (value: number, low: number, high: number) => Math.min(Math.max(value, low), high);

// A pointer offset within the displayed image, in source pixels, clamped to the image.
export function toImagePoint(offset: Point, displayed: Size, natural: Size): Point {
  const sx = displayed.width > 0 ? natural.width / displayed.width : 0;
  const sy = displayed.height > 0 ? natural.height / displayed.height : 0;
  return { x: clamp(offset.x * sx, 0, natural.width), y: clamp(offset.y * sy, 0, natural.height) };
}

export function insideCrop(point: Point, crop: CropRect | null): boolean {
  return !!crop && point.x >= crop.x && point.x <= crop.x + crop.width && point.y >= crop.y && point.y <= crop.y + crop.height;
}

// The rectangle drawn from `start` to `point`, or null while it is 2 pixels or less either way.
export function drawnCrop(start: Point, point: Point, natural: Size): CropRect | null {
  const x = Math.round(Math.min(start.x, point.x));
  const y = Math.round(Math.min(start.y, point.y));
  const width = Math.min(Math.round(Math.abs(point.x - start.x)), natural.width - x);
  const height = Math.min(Math.round(Math.abs(point.y - start.y)), natural.height - y);
  return width > 2 && height > 2 ? { x, y, width, height } : null;
}

// The crop moved so that its corner sits `offset` before the pointer, kept inside the image.
export function movedCrop(crop: CropRect, point: Point, offset: Point, natural: Size): CropRect {
  return {
    ...crop,
    x: Math.round(Math.min(Math.max(0, point.x - offset.x), natural.width - crop.width)),
    y: Math.round(Math.min(Math.max(0, point.y - offset.y), natural.height - crop.height)),
  };
}

export function cropCaption(crop: CropRect | null): string {
  return crop
    ? `Crop: ${crop.width} × ${crop.height} at (${crop.x}, ${crop.y}) — drag to move, click outside to redraw`
    : "Drag on the image to select a crop region (optional)";
}

// The placement of the crop box over the preview, in per cent of the image.
export function cropBoxStyle(crop: CropRect, natural: Size): { left: string; top: string; width: string; height: string } {
  const pct = (value: number, whole: number) => `${(value / whole) * 100}%`;
  return {
    left: pct(crop.x, natural.width),
    top: pct(crop.y, natural.height),
    width: pct(crop.width, natural.width),
    height: pct(crop.height, natural.height),
  };
}
