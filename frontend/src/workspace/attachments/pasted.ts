// Files pasted from the clipboard: which pastes carry files, which files they carry, and the
// extension, name hint and size check that saving one needs.

/** Largest pasted file that is saved (a file of exactly this size is accepted). */
export const MAX_PASTED_BYTES = 25 * 1024 * 1024;

/** A paste with text is a text paste, even when the clipboard also holds files. */
export function isAttachmentPaste(data: DataTransfer | null | undefined): boolean {
  if (!data) return false;
  if (data.getData("text/plain") !== "") return false;
  if (data.files.length > 0) return true;
  const types = Array.from(data.types ?? []);
  if (types.includes("Files") || types.includes("text/uri-list")) return true;
  return Array.from(data.items ?? []).some((item) => item.kind === "file");
}

/**
 * A paste that carries nothing the page can read: no text, no file, no type but an empty plain
 * text. The window's engine hands the page such a paste when the clipboard holds only an image (or,
 * pasting as plain text, anything but text), which the core then reads from the clipboard itself.
 */
export function isBarePaste(data: DataTransfer | null | undefined): boolean {
  if (!data || data.getData("text/plain") !== "" || data.files.length > 0) return false;
  if (Array.from(data.types ?? []).some((type) => type !== "text/plain")) return false;
  return !Array.from(data.items ?? []).some((item) => item.kind === "file");
}

/** The clipboard's files, each once; from its items when the file list is empty. */
export function pastedFiles(data: DataTransfer): File[] {
  const unique = (files: (File | null)[]) => [...new Set(files.filter((f): f is File => f !== null))];
  const listed = unique(Array.from(data.files));
  if (listed.length > 0) return listed;
  return unique(Array.from(data.items ?? []).filter((item) => item.kind === "file").map((item) => item.getAsFile()));
}

const EXTENSIONS: Record<string, string> = {
  "image/png": "png",
  "image/jpeg": "jpg",
  "image/gif": "gif",
  "image/webp": "webp",
  "image/bmp": "bmp",
  "image/tiff": "tiff",
  "image/svg+xml": "svg",
  "image/heic": "heic",
  "application/pdf": "pdf",
  "text/markdown": "md",
  "text/plain": "txt",
  "text/csv": "csv",
  "application/json": "json",
};

function mediaType(type: string): string {
  return type.split(";")[0].trim().toLowerCase();
}

export function pastedExtension(name: string, type: string): string {
  const media = mediaType(type);
  if (EXTENSIONS[media]) return EXTENSIONS[media];
  const own = /\.([A-Za-z0-9]{1,8})$/.exec(name);
  if (own) return own[1].toLowerCase();
  const slash = media.indexOf("/");
  const sub = slash < 0 ? "" : media.slice(slash + 1).replace(/[^a-z0-9]/g, "").slice(0, 8);
  return sub !== "" ? sub : "bin";
}

/** Browsers name clipboard images "image.png" or "blob"; such names say nothing, so a generic hint replaces them. */
export function pastedNameHint(name: string, type: string): string {
  if (name !== "" && name !== "image.png" && name.toLowerCase() !== "blob") return name;
  return mediaType(type).startsWith("image/") ? "screenshot" : "pasted";
}

export function tooLargeMessage(name: string, size: number): string {
  const label = name !== "" ? `"${name}"` : "Pasted file";
  return `${label} is ${(size / 1048576).toFixed(1)} MB — too large to attach. Save it to disk and drop the file instead.`;
}
