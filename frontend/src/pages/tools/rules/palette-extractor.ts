// The palette page's export texts and swatch tooltips.
export function cssVariables(colours: string[]): string {
  return [":root {", ...colours.map((c, i) => `  --color-${i + 1}: ${c};`), "}"].join("\n");
}

export function tailwindColours(colours: string[]): string {
  return colours.map((c, i) => `        'palette-${i + 1}': '${c}',`).join("\n");
}

export function swatchTitle(colour: string): string {
  const [r, g, b] = [1, 3, 5].map((at) => parseInt(colour.slice(at, at + 2), 16));
  return `rgb(${r}, ${g}, ${b}) — click to copy`;
}
