// The code screenshot's choices, its sample, and the conversions of an exported picture.
export const LANGUAGES = [
  "typescript", "javascript", "tsx", "jsx", "python", "rust", "go", "java", "c", "cpp", "csharp",
  "html", "css", "json", "yaml", "bash", "sql", "ruby", "php", "swift", "kotlin", "plaintext",
];

export const THEMES = ["github-dark", "github-light", "dracula", "nord", "one-dark-pro", "monokai", "catppuccin-mocha", "solarized-light"];

export const BACKGROUNDS: { id: string; background: string }[] = [
  { id: "candy", background: "linear-gradient(135deg, #f093fb 0%, #f5576c 100%)" },
  { id: "ocean", background: "linear-gradient(135deg, #667eea 0%, #64b3f4 100%)" },
  { id: "forest", background: "linear-gradient(135deg, #11998e 0%, #38ef7d 100%)" },
  { id: "dusk", background: "linear-gradient(135deg, #2c3e50 0%, #fd746c 100%)" },
  { id: "mono", background: "linear-gradient(135deg, #434343 0%, #111 100%)" },
  { id: "none", background: "transparent" },
];

export const SAMPLE_CODE = [
  "async function ship(product: Product) {",
  "  const tools = await buildImageTools(product);",
  "  return tools.every((t) => t.offline)",
  "    ? release(product)",
  "    : iterate(product);",
  "}",
].join("\n");

export const CLIPBOARD_FAILURE = "Clipboard image copy not available here — use Save instead.";

export function backgroundOf(id: string): string {
  return BACKGROUNDS.find((b) => b.id === id)?.background ?? "transparent";
}

// The Base64 text of a data address: everything after its first comma.
export function base64Of(dataUrl: string): string {
  const comma = dataUrl.indexOf(",");
  if (comma < 0) throw new Error("Export gave no data address");
  return dataUrl.slice(comma + 1);
}

export function bytesOf(dataUrl: string): Uint8Array<ArrayBuffer> {
  const text = atob(base64Of(dataUrl));
  const bytes = new Uint8Array(text.length);
  for (let i = 0; i < text.length; i++) bytes[i] = text.charCodeAt(i);
  return bytes;
}
