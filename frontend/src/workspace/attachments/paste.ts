// A paste of files into a session's terminal: clipboard content is saved by the core first and
// the saved paths are typed; files copied in a file manager are typed where they are.
import { bytesToBase64, invoke } from "@/platform";
import { readAttachmentSettings, type AttachmentStorage } from "@/state/settings";
import { NOT_LIVE_MESSAGE } from "@/providers/attachments";
import { MAX_PASTED_BYTES, pastedExtension, pastedFiles, pastedNameHint, tooLargeMessage } from "./pasted";

export interface SaveRequest {
  processId: string;
  storage: AttachmentStorage;
  projectPath: string | null;
  data: string;
  ext: string;
  nameHint: string;
}

/** The image alone on the clipboard as the core found it: saved at `path`, or too large (`path` null). */
export interface ClipboardImage {
  path: string | null;
  bytes: number;
}

export interface AttachmentCore {
  save: (request: SaveRequest) => Promise<string>;
  clipboardFiles: () => Promise<string[]>;
  /** Saves the clipboard's image as a pasted screenshot; null when the clipboard holds none. */
  clipboardImage: (request: Omit<SaveRequest, "data" | "ext" | "nameHint">) => Promise<ClipboardImage | null>;
}

export const attachmentCore: AttachmentCore = {
  save: (request) => invoke<string>("attachment_save", { ...request }),
  clipboardFiles: () => invoke<string[]>("attachment_clipboard_files"),
  clipboardImage: (request) => invoke<ClipboardImage | null>("attachment_clipboard_image", { ...request }),
};

export interface PasteTarget {
  processId: string;
  live: boolean;
  projectPath: string | null;
  /** Whether the terminal still shows the process the paste was made on. */
  isCurrent: () => boolean;
  type: (paths: string[]) => void;
  setError: (message: string | null) => void;
}

function failureText(error: unknown): string {
  return error instanceof Error ? error.message : String(error);
}

function readBytes(file: File): Promise<Uint8Array> {
  if (typeof file.arrayBuffer === "function") return file.arrayBuffer().then((buffer) => new Uint8Array(buffer));
  return new Promise((resolve, reject) => {
    const reader = new FileReader();
    reader.onload = () => resolve(new Uint8Array(reader.result as ArrayBuffer));
    reader.onerror = () => reject(reader.error);
    reader.readAsArrayBuffer(file);
  });
}

async function savedPaths(files: File[], target: PasteTarget, core: AttachmentCore, maxBytes: number): Promise<{ paths: string[]; failure?: string }> {
  const big = files.find((file) => file.size > maxBytes);
  if (big) return { paths: [], failure: tooLargeMessage(big.name, big.size) };
  // Settings are read at every paste, so a change made on the settings page applies at once.
  const { storage } = readAttachmentSettings();
  const paths: string[] = [];
  // One after another, so the typed paths keep the clipboard's order.
  for (const file of files) {
    try {
      const bytes = await readBytes(file);
      if (bytes.length === 0) continue;
      paths.push(
        await core.save({
          processId: target.processId,
          storage,
          projectPath: target.projectPath,
          data: bytesToBase64(bytes),
          ext: pastedExtension(file.name, file.type),
          nameHint: pastedNameHint(file.name, file.type),
        }),
      );
    } catch (error) {
      // Typing only part of a multi-file paste would look like success.
      return { paths: [], failure: `Could not save pasted file: ${failureText(error)}` };
    }
  }
  return { paths };
}

async function clipboardPaths(core: AttachmentCore): Promise<{ paths: string[]; failure?: string }> {
  try {
    return { paths: await core.clipboardFiles() };
  } catch (error) {
    return { paths: [], failure: `Could not read clipboard files: ${failureText(error)}` };
  }
}

// An image that exists only on the clipboard (a screenshot): saved by the core, which reads it.
async function clipboardImagePaths(target: PasteTarget, core: AttachmentCore, maxBytes: number): Promise<{ paths: string[]; failure?: string }> {
  const { storage } = readAttachmentSettings();
  try {
    const image = await core.clipboardImage({ processId: target.processId, storage, projectPath: target.projectPath });
    if (!image) return { paths: [] };
    if (image.path === null || image.bytes > maxBytes) return { paths: [], failure: tooLargeMessage("", image.bytes) };
    return { paths: [image.path] };
  } catch (error) {
    return { paths: [], failure: `Could not save pasted file: ${failureText(error)}` };
  }
}

/** Handles a paste that `isAttachmentPaste` intercepted. `maxBytes` is the largest file saved. */
export async function pasteAttachments(
  data: DataTransfer,
  target: PasteTarget,
  core: AttachmentCore = attachmentCore,
  maxBytes: number = MAX_PASTED_BYTES,
): Promise<void> {
  if (!target.live) {
    target.setError(NOT_LIVE_MESSAGE);
    return;
  }
  // The file objects must be taken now: the clipboard data is emptied once the event is over.
  const files = pastedFiles(data);
  let { paths, failure } = files.length > 0 ? await savedPaths(files, target, core, maxBytes) : await clipboardPaths(core);
  // No file on the clipboard: an image alone there is what was pasted.
  if (files.length === 0 && paths.length === 0 && !failure) ({ paths, failure } = await clipboardImagePaths(target, core, maxBytes));
  if (!target.isCurrent()) return;
  if (paths.length > 0) {
    target.setError(null);
    target.type(paths);
  } else if (failure) target.setError(failure);
}
