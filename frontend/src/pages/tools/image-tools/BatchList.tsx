import type { ReactNode } from "react";
import { Badge, cx } from "@/components";
import type { BatchItem, BatchStatus } from "./useBatchProcessor";

const BADGE: Record<BatchStatus, "success" | "error" | "warning" | "neutral"> = {
  done: "success",
  error: "error",
  processing: "warning",
  pending: "neutral",
};

export interface BatchListProps<R> {
  items: BatchItem<R>[];
  thumbnails: Record<string, string>;
  running: boolean;
  onRemove: (id: string) => void;
  renderDetail?: (item: BatchItem<R>) => ReactNode;
  renderAction?: (item: BatchItem<R>) => ReactNode;
  onSelect?: (item: BatchItem<R>) => void;
  selectedId?: string;
  /** The rows' test id ("batch-item" unless a page names its own). */
  itemTestId?: string;
}

export function BatchList<R>({ items, thumbnails, running, onRemove, renderDetail, renderAction, onSelect, selectedId, itemTestId = "batch-item" }: BatchListProps<R>) {
  return (
    <ul className="divide-y divide-gray-200 dark:divide-line" data-testid="batch-list">
      {items.map((item) => (
        <li
          key={item.id}
          data-testid={itemTestId}
          data-status={item.status}
          onClick={onSelect ? () => onSelect(item) : undefined}
          className={cx(
            "flex items-center gap-3 py-2",
            onSelect && "cursor-pointer",
            onSelect && item.id === selectedId && "bg-cyan-500/10",
          )}
        >
          <div className="flex h-12 w-12 shrink-0 items-center justify-center overflow-hidden rounded border border-gray-200 dark:border-line">
            {thumbnails[item.path] ? (
              <img src={thumbnails[item.path]} alt="" className="max-h-full max-w-full object-contain" data-testid="batch-thumbnail" />
            ) : (
              <span className="text-gray-400">…</span>
            )}
          </div>
          <div className="min-w-0 flex-1">
            <div className="truncate font-mono text-sm">{item.fileName}</div>
            {item.status === "error" ? (
              <div className="truncate text-xs text-red-500" title={item.error}>
                {item.error}
              </div>
            ) : (
              renderDetail?.(item)
            )}
          </div>
          <Badge variant={BADGE[item.status]}>{item.status}</Badge>
          {renderAction?.(item)}
          {!running && (
            <button
              type="button"
              title="Remove"
              className="px-1 text-gray-500 hover:text-red-500"
              onClick={(event) => {
                event.stopPropagation();
                onRemove(item.id);
              }}
            >
              ✕
            </button>
          )}
        </li>
      ))}
    </ul>
  );
}
