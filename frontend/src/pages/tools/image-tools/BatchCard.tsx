// The shared parts of the batch pages: the output-folder button and the "Show" link of a done row.
import type { ReactNode } from "react";
import { Button, Card, Heading, SizeDelta } from "@/components";
import { FolderIcon, TrashIcon } from "@/icons";
import { dialog } from "@/platform";
import { baseName, images, type ImageOpResult } from "./images";
import { BatchList } from "./BatchList";
import type { BatchItem } from "./useBatchProcessor";
import { useThumbnails } from "./useThumbnails";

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

export interface BatchControls {
  running: boolean;
  clear: () => void;
  cancel: () => void;
}

// "Clear" and, while a batch runs, "Stop" in place of the page's run button.
export function BatchButtons({ batch, runLabel, onRun, size }: { batch: BatchControls; runLabel: ReactNode; onRun: () => void; size?: "small" }) {
  return (
    <div className="flex gap-2">
      <Button variant="secondary" size={size} icon={size ? TrashIcon : undefined} disabled={batch.running} onClick={batch.clear}>
        Clear
      </Button>
      {batch.running ? (
        <Button variant="danger" size={size} onClick={batch.cancel}>
          Stop
        </Button>
      ) : (
        <Button size={size} onClick={onRun}>
          {runLabel}
        </Button>
      )}
    </div>
  );
}

// The size line of a row that has a result.
export function ResultDelta({ item }: { item: BatchItem<ImageOpResult> }) {
  return item.result ? <SizeDelta before={item.result.bytesBefore} after={item.result.bytesAfter} /> : null;
}

// The batch card of the batch pages: heading, buttons, and the list with sizes (or the page's own
// detail) and "Show".
export function BatchCard({
  batch,
  heading,
  runLabel,
  onRun,
  renderDetail = (item) => <ResultDelta item={item} />,
}: {
  batch: BatchControls & { items: BatchItem<ImageOpResult>[]; remove: (id: string) => void };
  heading: ReactNode;
  runLabel: ReactNode;
  onRun: () => void;
  renderDetail?: (item: BatchItem<ImageOpResult>) => ReactNode;
}) {
  const thumbnails = useThumbnails(batch.items.map((item) => item.path));
  return (
    <Card>
      <div className="mb-3 flex flex-wrap items-center justify-between gap-2">
        <Heading level={3} data-testid="batch-heading">
          {heading}
        </Heading>
        <BatchButtons batch={batch} runLabel={runLabel} onRun={onRun} />
      </div>
      <BatchList
        items={batch.items}
        thumbnails={thumbnails}
        running={batch.running}
        onRemove={batch.remove}
        renderDetail={renderDetail}
        renderAction={(item) => <ShowLink item={item} />}
      />
    </Card>
  );
}
