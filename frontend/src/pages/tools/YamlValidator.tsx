import { useEffect, useMemo, useRef, useState, type ReactNode } from "react";
import { Badge, Button, Card, GridLayout, Heading, InlineCode, PageContainer, PageHeader } from "@/components";
import { CheckIcon, CopyIcon, DocumentIcon, TrashIcon, WarningIcon } from "@/icons";
import { copyText } from "@/pages/copy";
import { InfoCard } from "@/pages/InfoCard";
import { DocumentBox } from "@/pages/DocumentBox";
import { CHECK_DEBOUNCE_MS, SAMPLE_YAML, WORKER_FROM, checkYaml, previewOf, textStats, type YamlCheck } from "./rules/yaml-validator";
import { usePersistentState } from "@/state/usePersistentState";

const TIPS: [string, ReactNode][] = [
  ["Indentation", "Use spaces (not tabs) for indentation. Consistent spacing is crucial."],
  ["Lists", <>Use <InlineCode>-</InlineCode> for list items, or <InlineCode>[item1, item2]</InlineCode> for inline lists.</>],
  ["Key-Value Pairs", <>Use <InlineCode>key: value</InlineCode> format with a space after the colon.</>],
  ["Comments", <>Use <InlineCode>#</InlineCode> for comments. They can appear on their own line or after values.</>],
  ["Strings", "Quotes are optional for simple strings, required for strings with special characters."],
  ["Multi-line", <>Use <InlineCode>|</InlineCode> for literal blocks or <InlineCode>&gt;</InlineCode> for folded blocks.</>],
];

const EMPTY: YamlCheck = { valid: true, json: null };

// The check of the text as typed. A small text is checked at once; a large one once typing has
// paused, in a worker, so that no key waits for the library; a newer text ends the older check.
function useYamlCheck(initial: string) {
  const [check, setCheck] = useState<YamlCheck>(() => checkYaml(initial));
  const [busy, setBusy] = useState(false);
  const job = useRef<Worker | null>(null);
  const timer = useRef<ReturnType<typeof setTimeout> | undefined>(undefined);
  const stop = () => {
    clearTimeout(timer.current);
    job.current?.terminate();
    job.current = null;
  };
  useEffect(() => stop, []);
  const finish = (result: YamlCheck) => {
    stop();
    setBusy(false);
    setCheck(result);
  };
  const now = (text: string) => {
    stop();
    if (text.length < WORKER_FROM || typeof Worker === "undefined") return finish(checkYaml(text));
    setBusy(true);
    const worker = new Worker(new URL("./rules/yaml-validator.worker.ts", import.meta.url), { type: "module" });
    job.current = worker;
    worker.onmessage = ({ data }: MessageEvent<YamlCheck>) => {
      if (job.current === worker) finish(data);
    };
    // Where no worker can run, the check is done here after all.
    worker.onerror = () => {
      if (job.current === worker) finish(checkYaml(text));
    };
    worker.postMessage(text);
  };
  const soon = (text: string) => {
    if (text.length < WORKER_FROM) return now(text);
    stop();
    setBusy(true);
    timer.current = setTimeout(() => now(text), CHECK_DEBOUNCE_MS);
  };
  const clear = () => finish(EMPTY);
  return { check, busy, now, soon, clear };
}

export default function YamlValidator() {
  const [text, setText] = usePersistentState("yaml-validator", "text", SAMPLE_YAML, { keep: "disk" });
  // A large kept text is checked in the worker once the page shows, as a large paste is.
  const { check: result, busy, now, soon, clear: clearCheck } = useYamlCheck(text.length < WORKER_FROM ? text : "");
  useEffect(() => {
    if (text.length >= WORKER_FROM) now(text);
    // eslint-disable-next-line react-hooks/exhaustive-deps -- the text the page opened with, once
  }, []);
  const json = result.valid ? result.json : null;
  const preview = useMemo(() => (json === null ? null : previewOf(json)), [json]);
  const stats = useMemo(() => textStats(text), [text]);

  const edit = (value: string) => {
    setText(value);
    soon(value);
  };
  const clear = () => {
    setText("");
    clearCheck();
  };
  const copy = () => copyText(json ?? "");

  return (
    <PageContainer data-testid="yaml-validator">
      <PageHeader title="YAML Validator" description="Validate YAML syntax and structure with detailed error reporting" />
      <Card title="Validation Controls" className="mb-4">
        <div className="flex flex-wrap items-center gap-3">
          {result.valid ? (
            <Badge variant="success" size="lg"><CheckIcon size={12} /> Valid YAML</Badge>
          ) : (
            <Badge variant="error" size="lg"><WarningIcon size={12} /> Invalid YAML</Badge>
          )}
          <Button icon="✓" onClick={() => now(text)}>Validate</Button>
          <Button variant="secondary" icon={DocumentIcon} onClick={() => setText(SAMPLE_YAML)}>Load Sample</Button>
          <Button variant="secondary" icon={TrashIcon} onClick={clear}>Clear</Button>
          {json !== null ? (
            <Button variant="secondary" icon={CopyIcon} onClick={() => void copy()}>Copy JSON</Button>
          ) : null}
        </div>
      </Card>
      <GridLayout>
        <Card>
          <div className="flex items-baseline justify-between">
            <Heading level={3}>YAML Input</Heading>
            <span className="text-xs text-gray-500">{stats}</span>
          </div>
          <DocumentBox
            label="YAML Input"
            rows={15}
            placeholder="Enter your YAML here..."
            value={text}
            onChange={edit}
            fileName="document.yaml"
            fileType={{ name: "YAML", extensions: ["yaml", "yml"] }}
          />
        </Card>
        <Card>
          <div className="flex items-baseline justify-between">
            <Heading level={3}>Validation Result</Heading>
            {json !== null ? <span className="text-xs text-green-600">JSON parsed successfully</span> : null}
          </div>
          {busy ? (
            <p data-testid="yaml-busy" className="mb-2 text-xs text-gray-500">
              Validating… the result below is for the text before your last change.
            </p>
          ) : null}
          <div aria-busy={busy} className={busy ? "opacity-50" : undefined}>
          {!result.valid ? (
            <>
              <Heading level={4}>Error Details:</Heading>
              <pre data-testid="yaml-error" className="whitespace-pre-wrap rounded-md border border-red-500/60 bg-red-500/10 p-3 font-mono text-sm text-red-500">
                {result.error}
              </pre>
            </>
          ) : json !== null ? (
            <>
              <Heading level={4}>Parsed Structure (JSON):</Heading>
              <pre data-testid="yaml-json" className="max-h-[320px] overflow-auto whitespace-pre rounded-md bg-gray-100 p-3 font-mono text-sm dark:bg-sunken">
                {preview?.text}
              </pre>
              {preview?.note ? <p data-testid="yaml-json-note" className="mt-2 text-xs text-gray-500">{preview.note}</p> : null}
            </>
          ) : (
            <p className="flex items-center gap-2 py-8 text-sm text-gray-500">
              <DocumentIcon size={16} /> Enter YAML content to see validation results
            </p>
          )}
          </div>
        </Card>
      </GridLayout>
      <InfoCard title="YAML Syntax Reference" items={TIPS} columns={3} />
    </PageContainer>
  );
}
