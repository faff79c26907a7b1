// The SVG toolkit's width selection, names, size line and preview address.
export const OFFERED_WIDTHS = [16, 32, 64, 128, 256, 512, 1024];

export function toggleWidth(selected: number[], width: number): number[] {
  const next = selected.includes(width) ? selected.filter((w) => w !== width) : [...selected, width];
  return next.sort((a, b) => a - b);
}

export function rasterizeLabel(count: number): string {
  return `Rasterize ${count} size${count === 1 ? "" : "s"}`;
}

// The last segment of a path with a final ".svg" removed in any letter case.
export function stemOf(path: string): string {
  const segments = path.split(/[/\\]/);
  return segments[segments.length - 1].replace(/\.svg$/i, "");
}

export function utf8Length(text: string): number {
  return new TextEncoder().encode(text).length;
}

// The change from the input's size to the output's in per cent, one decimal; 0 for an empty input.
export function sizeChange(input: number, output: number): string {
  return (input === 0 ? 0 : ((output - input) / input) * 100).toFixed(1);
}

export function showsPreview(markup: string): boolean {
  return markup.trimStart().startsWith("<");
}

// The markup as an image address: an image element draws it without running scripts or handlers.
export function previewSource(markup: string): string {
  return `data:image/svg+xml;charset=utf-8,${encodeURIComponent(markup)}`;
}

export interface SvgoSettings {
  multipass: boolean;
  js2svg?: { pretty: boolean; indent: number };
}

export function svgoSettings(multipass: boolean, pretty: boolean): SvgoSettings {
  return pretty ? { multipass, js2svg: { pretty: true, indent: 2 } } : { multipass };
}
