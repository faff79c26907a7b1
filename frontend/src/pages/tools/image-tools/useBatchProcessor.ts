// A list of files processed one command call per file with a bounded number of calls in flight.
import { useCallback, useRef, useState } from "react";
import { baseName, errorText } from "./images";

export type BatchStatus = "pending" | "processing" | "done" | "error";

export interface BatchItem<R = unknown> {
  id: string;
  path: string;
  fileName: string;
  status: BatchStatus;
  result?: R;
  error?: string;
}

export function useBatchProcessor<R = unknown>(concurrency = 3) {
  const [items, setItems] = useState<BatchItem<R>[]>([]);
  const [running, setRunning] = useState(false);
  const itemsRef = useRef<BatchItem<R>[]>([]);
  const counter = useRef(0);
  const cancelled = useRef(false);

  const update = useCallback((change: (list: BatchItem<R>[]) => BatchItem<R>[]) => {
    itemsRef.current = change(itemsRef.current);
    setItems(itemsRef.current);
  }, []);

  const addFiles = useCallback(
    (paths: string[]) => {
      update((list) => {
        const listed = new Set(list.map((item) => item.path));
        const added = paths
          .filter((path) => !listed.has(path))
          .map((path): BatchItem<R> => ({ id: `f${counter.current++}`, path, fileName: baseName(path), status: "pending" }));
        return [...list, ...added];
      });
    },
    [update],
  );

  const remove = useCallback((id: string) => update((list) => list.filter((item) => item.id !== id)), [update]);
  const clear = useCallback(() => update(() => []), [update]);
  const resetResults = useCallback(
    () => update((list) => list.map(({ result: _r, error: _e, ...item }) => ({ ...item, status: "pending" as const }))),
    [update],
  );
  const setItem = useCallback(
    (id: string, change: Partial<BatchItem<R>>) =>
      update((list) => list.map((item) => (item.id === id ? { ...item, ...change } : item))),
    [update],
  );

  const run = useCallback(
    async (fn: (item: BatchItem<R>) => Promise<R>) => {
      cancelled.current = false;
      setRunning(true);
      const snapshot = itemsRef.current.filter((item) => item.status === "pending");
      await Promise.resolve();
      let next = 0;
      const worker = async () => {
        for (;;) {
          if (cancelled.current) return;
          const item = snapshot[next++];
          if (!item) return;
          setItem(item.id, { status: "processing" });
          try {
            const result = await fn(item);
            setItem(item.id, { status: "done", result });
          } catch (error) {
            setItem(item.id, { status: "error", error: errorText(error) });
          }
        }
      };
      await Promise.all(Array.from({ length: Math.max(1, concurrency) }, worker));
      setRunning(false);
    },
    [concurrency, setItem],
  );

  const cancel = useCallback(() => {
    cancelled.current = true;
  }, []);

  return { items, addFiles, remove, clear, resetResults, run, cancel, running };
}
