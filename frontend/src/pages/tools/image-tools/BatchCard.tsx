// The shared parts of the batch pages: the output-folder button and the "Show" link of a done row.
import { FolderIcon } from "@/icons";
import { dialog } from "@/platform";
import { baseName, images, type ImageOpResult } from "./images";
import type { BatchItem } from "./useBatchProcessor";

export function OutputFolderButton({ folder, onChoose, none }: { folder: string | undefined; onChoose: (folder: string) => void; none: string }) {
  const choose = async () => {
    const answer = await dialog.open({ directory: true, multiple: false });
    if (typeof answer === "string") onChoose(answer);
  };
  return (
    <button
      type="button"
      title="Choose output folder"
      onClick={() => {
        choose().catch((error: unknown) => console.error("Folder dialog failed:", error));
      }}
      className="inline-flex items-center gap-2 rounded border border-gray-300 px-3 py-1.5 text-sm dark:border-line-strong"
    >
      <FolderIcon size={16} />
      <span>{folder ? `→ ${baseName(folder)}` : none}</span>
    </button>
  );
}

export function ShowLink({ item }: { item: BatchItem<ImageOpResult> }) {
  if (item.status !== "done" || !item.result) return null;
  const path = item.result.outputPath;
  return (
    <button type="button" className="text-xs text-cyan-600 hover:underline dark:text-cyan-500" onClick={() => void images.reveal(path).catch(() => undefined)}>
      Show
    </button>
  );
}
