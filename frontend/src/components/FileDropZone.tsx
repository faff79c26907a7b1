import { useCallback } from "react";
import { dialog } from "@/platform";
import { UploadIcon } from "@/icons";
import { cx } from "./cx";
import { filterDroppedPaths, useFileDrop } from "./fileDrop";
import { focusRing } from "./forms";

export interface FileDropZoneProps {
  onFiles: (paths: string[]) => void;
  extensions?: string[];
  multiple?: boolean;
  filterName?: string;
  label?: string;
  hint?: string;
  compact?: boolean;
  className?: string;
}

export function FileDropZone({
  onFiles,
  extensions = [],
  multiple = true,
  filterName = "Files",
  label = "Drop files here",
  hint,
  compact = false,
  className,
}: FileDropZoneProps) {
  const onDrop = useCallback(
    (paths: string[]) => {
      const accepted = filterDroppedPaths(paths, extensions);
      if (accepted.length > 0) onFiles(accepted);
    },
    // The extension list is compared by content so that an inline array does not resubscribe.
    [onFiles, extensions.join(",")],
  );
  const over = useFileDrop(onDrop);
  const browse = async () => {
    const chosen = await dialog.open({
      multiple,
      filters: extensions.length > 0 ? [{ name: filterName, extensions }] : undefined,
    });
    if (chosen === null) return;
    onFiles(Array.isArray(chosen) ? chosen : [chosen]);
  };
  return (
    <button
      type="button"
      onClick={() => {
        browse().catch((error: unknown) => console.error("File dialog failed:", error));
      }}
      className={cx(
        "flex w-full flex-col items-center justify-center gap-2 rounded-lg border-2 border-dashed text-center transition-colors",
        focusRing,
        compact ? "p-4" : "p-8",
        over ? "border-cyan-500 bg-cyan-500/10" : "border-gray-400 hover:border-gray-600 dark:border-line-strong",
        className,
      )}
    >
      <UploadIcon size={compact ? 20 : 28} className="text-gray-500 dark:text-ink-mute" />
      <span className="text-sm text-paper-ink dark:text-ink">{over ? "Release to add files" : label}</span>
      <span className="text-xs text-gray-500 dark:text-ink-mute">
        {hint ?? `or click to browse${extensions.length > 0 ? ` (${extensions.join(", ")})` : ""}`}
      </span>
    </button>
  );
}
