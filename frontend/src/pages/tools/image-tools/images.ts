// Bindings from the image pages to the image commands of the core, and the extension lists of
// their drop zones.
import { invoke } from "@/platform";

export const IMAGE_EXTENSIONS = ["png", "jpg", "jpeg", "webp", "gif", "bmp", "tiff", "tif", "ico"];
export const COMPRESSIBLE_EXTENSIONS = ["png", "jpg", "jpeg", "webp"];

export interface ImageOpResult {
  outputPath: string;
  bytesBefore: number;
  bytesAfter: number;
  width: number;
  height: number;
}

export interface ImageInfo {
  path: string;
  file_name: string;
  format: string;
  width: number;
  height: number;
  size_bytes: number;
}

export interface ConvertOptions {
  input: string;
  outputDir?: string;
  format: string;
  quality: number;
  lossless?: boolean;
}

export interface CompressOptions {
  input: string;
  outputDir?: string;
  quality: number;
  pngEffort: number;
}

export interface CropRect {
  x: number;
  y: number;
  width: number;
  height: number;
}

export interface ResizeOptions {
  input: string;
  outputDir?: string;
  mode: "fit" | "fill" | "exact" | "percent";
  width?: number | null;
  height?: number | null;
  percent?: number | null;
  format?: string | null;
  quality: number;
  crop?: CropRect | null;
}

export interface ExifData {
  entries: { tag: string; value: string; group: string }[];
  gps: string | null;
}

export interface RasterizedImage {
  path: string;
  width: number;
  height: number;
  bytes: number;
}

export interface SvgRasterizeOptions {
  content: string;
  sizes: number[];
  outputDir: string;
  stem: string;
}

export const images = {
  probe: (path: string) => invoke<ImageInfo>("image_probe", { path }),
  convert: (options: ConvertOptions) => invoke<ImageOpResult>("image_convert", { options }),
  compress: (options: CompressOptions) => invoke<ImageOpResult>("image_compress", { options }),
  resize: (options: ResizeOptions) => invoke<ImageOpResult>("image_resize", { options }),
  exif: (path: string) => invoke<ExifData>("image_exif", { path }),
  stripMetadata: (input: string, outputDir?: string) => invoke<ImageOpResult>("image_strip_metadata", { input, outputDir }),
  thumbnail: (path: string, maxDim = 96) => invoke<string>("image_thumbnail", { path, maxDim }),
  rasterizeSvg: (options: SvgRasterizeOptions) => invoke<RasterizedImage[]>("svg_rasterize", { options }),
  reveal: (path: string) => invoke<null>("reveal_in_dir", { path }),
};

// The last component of a path, split on "/" and "\"; "" when nothing remains.
export function baseName(path: string): string {
  const parts = path.split(/[/\\]+/).filter((part) => part.length > 0);
  return parts.length > 0 ? parts[parts.length - 1] : "";
}

// The sums over the items that have a result, for the batch headings.
export function totals(results: (ImageOpResult | undefined)[]): { before: number; after: number } {
  let before = 0;
  let after = 0;
  for (const result of results) {
    if (!result) continue;
    before += result.bytesBefore;
    after += result.bytesAfter;
  }
  return { before, after };
}

export function fileCount(count: number): string {
  return `${count} file${count === 1 ? "" : "s"}`;
}

// A rejection as the text a page shows (the core rejects with its message text).
export function errorText(error: unknown): string {
  if (typeof error === "string") return error;
  if (error instanceof Error) return error.message;
  return String(error);
}
