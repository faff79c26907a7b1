import { useEffect, useMemo, useRef, useState } from "react";
import { Button, Card, ErrorBox, GridLayout, Heading, PageContainer, PageHeader, Select } from "@/components";
import { CopyIcon, TrashIcon } from "@/icons";
import { clipboard } from "@/platform";
import { usePrefill } from "@/providers/clipboardDetection";
import { DocumentBox, OutputBox } from "@/pages/DocumentBox";
import {
  formatJson,
  type FormatJob,
  type FormatMessage,
  INDENT_OPTIONS,
  inputStats,
  type JsonFormat,
  outputStats,
  progressText,
  shownNote,
  shownOutput,
  WORKER_FROM,
} from "./rules/json-formatter";
import { usePersistentState } from "@/state/usePersistentState";

export default function JsonFormatter() {
  const prefill = usePrefill("json-formatter");
  const [input, setInput] = usePersistentState("json-formatter", "input", () => prefill ?? "", { keep: "disk", restore: prefill === undefined });
  const [output, setOutput] = useState("");
  const [error, setError] = useState("");
  const [indent, setIndent] = usePersistentState("json-formatter", "indent", 2, { keep: "disk" });
  // While a large input is formatted in a worker: the share of the input laid out so far.
  const [progress, setProgress] = useState<{ done: number; total: number } | null>(null);
  const job = useRef<Worker | null>(null);
  // Counted once an output: a large one has millions of lines.
  const stats = useMemo(() => outputStats(output), [output]);

  const stopJob = () => {
    job.current?.terminate();
    job.current = null;
    setProgress(null);
  };
  useEffect(() => () => job.current?.terminate(), []);

  const show = (result: JsonFormat) => {
    if (result.kind === "ok") setOutput(result.output);
    else setOutput("");
    if (result.kind === "error") setError(result.message);
  };
  const apply = (spaces: number) => {
    stopJob();
    setError("");
    if (input.length < WORKER_FROM || typeof Worker === "undefined") {
      show(formatJson(input, spaces));
      return;
    }
    // A large input is laid out off the main thread, so the page keeps answering and shows how far
    // it is; a later Format, Minify or Clear ends the job. Where no worker can start, it is done here.
    const text = input;
    const worker = new Worker(new URL("./rules/json-formatter.worker.ts", import.meta.url), { type: "module" });
    job.current = worker;
    setOutput("");
    setProgress({ done: 0, total: text.length });
    worker.onmessage = ({ data }: MessageEvent<FormatMessage>) => {
      if (job.current !== worker) return;
      if (data.type === "progress") {
        setProgress({ done: data.done, total: text.length });
      } else {
        stopJob();
        show(data.result);
      }
    };
    worker.onerror = () => {
      if (job.current !== worker) return;
      stopJob();
      show(formatJson(text, spaces));
    };
    worker.postMessage({ input: text, indent: spaces } satisfies FormatJob);
  };
  const clear = () => {
    stopJob();
    setInput("");
    setOutput("");
    setError("");
  };
  const copy = async () => {
    try {
      await clipboard.writeText(output);
    } catch (failure) {
      console.error("Failed to copy to clipboard:", failure);
    }
  };

  return (
    <PageContainer>
      <PageHeader title="JSON Pretty Printer" description="Format, validate, and beautify JSON data with customizable indentation" />
      <Card className="mb-4">
        <Heading level={3}>Settings &amp; Actions</Heading>
        <div className="flex flex-wrap items-end gap-3">
          <Select label="Indent Size:" value={String(indent)} onChange={(e) => setIndent(Number(e.target.value))}>
            {INDENT_OPTIONS.map((option) => (
              <option key={option.value} value={option.value}>
                {option.label}
              </option>
            ))}
          </Select>
          <Button onClick={() => apply(indent)}>Format</Button>
          <Button variant="secondary" onClick={() => apply(0)}>
            Minify
          </Button>
          <Button variant="secondary" icon={TrashIcon} onClick={clear}>
            Clear
          </Button>
          <Button variant="secondary" icon={CopyIcon} disabled={output === ""} onClick={() => void copy()}>
            Copy Output
          </Button>
        </div>
        {progress ? (
          <p className="mt-3 text-sm text-gray-600 dark:text-gray-300" role="status" data-testid="format-progress">
            {progressText(progress.done, progress.total)}
          </p>
        ) : null}
        {error ? (
          <ErrorBox className="mt-3" role="alert">
            {error}
          </ErrorBox>
        ) : null}
      </Card>
      <GridLayout>
        <Card>
          <div className="flex items-baseline justify-between">
            <Heading level={3}>Input JSON</Heading>
            <span className="text-xs text-gray-500">{inputStats(input)}</span>
          </div>
          <DocumentBox
            label="Input JSON"
            rows={15}
            placeholder="Paste your JSON here..."
            value={input}
            onChange={setInput}
            fileName="document.json"
            fileType={{ name: "JSON", extensions: ["json"] }}
          />
        </Card>
        <Card>
          <div className="flex items-baseline justify-between">
            <Heading level={3}>Formatted Output</Heading>
            <span className="text-xs text-gray-500">{stats}</span>
          </div>
          <OutputBox
            label="Formatted Output"
            rows={15}
            placeholder="Formatted JSON will appear here..."
            value={output}
            shownIn={shownOutput}
            heldNote={shownNote}
            fileName="formatted.json"
            fileType={{ name: "JSON", extensions: ["json"] }}
          />
        </Card>
      </GridLayout>
    </PageContainer>
  );
}
