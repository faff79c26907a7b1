// The File and Image tabs of the Base64 page: files read in the page, and image data URIs read and
// written through the core's file commands.
import { useRef, useState } from "react";
import { Button, Card, CodeBlock, ErrorBox, FileDropZone, StatItem, TextArea, formatBytes } from "@/components";
import { copyText, useCopyFlash } from "@/pages/copy";
import { bytesToBase64, dialog, invoke } from "@/platform";
import {
  LARGE_DATA_URI_BYTES,
  MAX_FILE_BYTES,
  MESSAGES,
  cssSnippet,
  dataUriBase64,
  dataUriExtension,
  dataUrlPayload,
  decodeBase64Bytes,
  estimatedFileSize,
  formatFileSize,
  htmlSnippet,
  isImageDataUri,
  saveFailedMessage,
  shorten,
  type HistoryEntry,
} from "../rules/base64-converter";

export interface FileTabProps {
  file: File | null;
  base64: string;
  preview: string;
  onFile: (file: File | null, base64: string, preview: string) => void;
  onBase64: (text: string) => void;
  onError: (message: string) => void;
  onHistory: (entry: Omit<HistoryEntry, "time">) => void;
}

export function FileTab({ file, base64, preview, onFile, onBase64, onError, onHistory }: FileTabProps) {
  const chooser = useRef<HTMLInputElement>(null);
  const pick = (chosen: File | undefined) => {
    onError("");
    if (!chosen) return;
    if (chosen.size > MAX_FILE_BYTES) {
      onFile(chosen, "", "");
      return onError(MESSAGES.fileTooLarge);
    }
    const reader = new FileReader();
    reader.onload = () => {
      const url = String(reader.result);
      const payload = dataUrlPayload(url);
      onFile(chosen, payload, chosen.type.startsWith("image/") ? url : "");
      onHistory({ input: `File: ${chosen.name}`, output: payload, operation: "encode" });
    };
    reader.readAsDataURL(chosen);
  };
  // Saved where the user chooses, through the core: the history records the file only once it is
  // written, a cancelled dialog writes and records nothing, and a failed write is shown.
  const download = async () => {
    onError("");
    if (!base64.trim()) return onError(MESSAGES.downloadEmpty);
    const bytes = decodeBase64Bytes(base64);
    if (!bytes) return onError(MESSAGES.downloadFailed);
    const name = file?.name ?? "decoded-file";
    const path = await dialog.save({ defaultPath: name }).catch((error: unknown) => {
      onError(saveFailedMessage(name, error));
      return null;
    });
    if (!path) return;
    try {
      await invoke("write_base64_file", { path, data: bytesToBase64(bytes) });
    } catch (error) {
      return onError(saveFailedMessage(path, error));
    }
    onHistory({ input: base64, output: `Downloaded: ${name}`, operation: "decode" });
  };
  return (
    <Card title="File Base64 Conversion">
      <button type="button" className="edge w-full rounded-md border-dashed border-gray-400 p-6 text-center" onClick={() => chooser.current?.click()}>
        <div>Click to select a file</div>
        <div className="text-xs text-gray-500">Maximum file size: 5MB</div>
      </button>
      <input ref={chooser} type="file" data-testid="base64-file" className="hidden" onChange={(e) => pick(e.target.files?.[0])} />
      {file ? (
        <div className="mt-3 text-sm">
          <strong>Selected File:</strong> Name: {file.name} · Size: {formatFileSize(file.size)} · Type: {file.type || "Unknown"}
        </div>
      ) : null}
      {preview ? <img src={preview} alt="" className="mt-3 max-h-48" /> : null}
      <TextArea
        className="mt-3 font-mono"
        rows={12}
        aria-label="Base64 Output:"
        placeholder="Base64 encoded file data will appear here, or paste Base64 to decode..."
        value={base64}
        onChange={(e) => onBase64(e.target.value)}
      />
      <div className="mt-3 flex gap-2">
        <Button variant="secondary" disabled={!base64} onClick={() => void copyText(base64)}>Copy</Button>
        <Button variant="secondary" onClick={() => void download()}>Download Decoded</Button>
      </div>
      {base64 ? (
        <div className="mt-3 grid grid-cols-2 gap-4">
          <StatItem value={base64.length} label="Base64 Length" />
          <StatItem value={estimatedFileSize(base64)} label="Estimated File Size" />
        </div>
      ) : null}
    </Card>
  );
}

const IMAGE_EXTENSIONS = ["png", "jpg", "jpeg", "webp", "gif", "svg", "ico", "bmp"];

export function ImageTab() {
  const [uri, setUri] = useState("");
  const [error, setError] = useState("");
  const [pasted, setPasted] = useState("");
  const [copied, copy] = useCopyFlash<"uri" | "css" | "html">();
  const size = new TextEncoder().encode(uri).length;
  const pastedValid = isImageDataUri(pasted);

  const read = (paths: string[]) => {
    setError("");
    invoke<string>("file_to_data_uri", { path: paths[0] }).then(setUri, (e: unknown) => setError(e instanceof Error ? e.message : String(e)));
  };
  const save = async () => {
    const path = await dialog.save({ defaultPath: `image.${dataUriExtension(pasted)}` });
    if (path) await invoke("write_base64_file", { path, data: dataUriBase64(pasted) }).catch(() => undefined);
  };
  return (
    <div className="flex flex-col gap-6">
      <Card title="Image → data URI">
        <FileDropZone onFiles={read} extensions={IMAGE_EXTENSIONS} filterName="Images" label="Drop an image" compact />
        {error ? <ErrorBox className="mt-3">{error}</ErrorBox> : null}
        {uri ? (
          <div className="mt-3">
            <img src={uri} alt="" className="max-h-48" />
            <p className="text-sm">
              {formatBytes(size)} as data URI{size > LARGE_DATA_URI_BYTES ? " — consider a plain file for anything above ~32 KB" : ""}
            </p>
            <div className="my-2 flex gap-2">
              <Button size="small" variant="secondary" onClick={() => copy("uri", uri)}>{copied === "uri" ? "Copied" : "Copy URI"}</Button>
              <Button size="small" variant="secondary" onClick={() => copy("css", cssSnippet(uri))}>{copied === "css" ? "Copied" : "CSS"}</Button>
              <Button size="small" variant="secondary" onClick={() => copy("html", htmlSnippet(uri))}>{copied === "html" ? "Copied" : "HTML"}</Button>
            </div>
            <CodeBlock>{shorten(uri, 500, "…")}</CodeBlock>
          </div>
        ) : null}
      </Card>
      <Card title="Data URI → image">
        <TextArea rows={5} aria-label="Data URI" placeholder="Paste a data:image/…;base64,… URI" value={pasted} onChange={(e) => setPasted(e.target.value)} />
        {pasted.trim() && !pastedValid ? <p role="alert" className="mt-2 text-sm text-red-500">Not a valid image data URI.</p> : null}
        {pastedValid ? (
          <div className="mt-3">
            <img src={pasted.trim()} alt="" className="max-h-48" />
            <Button className="mt-2" variant="secondary" onClick={() => void save()}>Save as file…</Button>
          </div>
        ) : null}
      </Card>
    </div>
  );
}
