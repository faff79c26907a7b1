import { useEffect, useRef, useState } from "react";
import { Badge, Button, Card, FileDropZone, Input, PageContainer, PageHeader, Select, Tabs, TabsContent, TabsList, TabsTrigger, TextArea, cx, formatBytes } from "@/components";
import { clipboard, invoke } from "@/platform";
import {
  addFiles,
  DEFAULT_FILE_ALGORITHMS,
  digestMatches,
  HASH_ALGORITHMS,
  hashButtonLabel,
  HMAC_ALGORITHMS,
  matchSummary,
  toggleAlgorithm,
  type FileItem,
  type HashResult,
} from "./rules/hash-generator";
import { BatchList } from "./image-tools/BatchList";
import { usePersistentState } from "@/state/usePersistentState";

const CONCURRENCY = 2;
// The page shows no thumbnails: every row's frame reads "…".
const NO_THUMBNAILS: Record<string, string> = {};

function CopyText({ text, title, className }: { text: string; title: string; className?: string }) {
  const [copied, setCopied] = useState(false);
  const copy = () => {
    void clipboard.writeText(text).then(() => {
      setCopied(true);
      setTimeout(() => setCopied(false), 1000);
    });
  };
  return (
    <button type="button" title={title} onClick={copy} className={cx("break-all text-left font-mono text-xs", className)}>
      {copied ? "✓ copied" : text}
    </button>
  );
}

// Only the answer to the latest input is kept: each call carries a number and older ones are dropped.
function useLatest<T>(call: (() => Promise<T>) | null, onAnswer: (value: T | null) => void, deps: unknown[]) {
  const serial = useRef(0);
  useEffect(() => {
    const mine = ++serial.current;
    if (!call) {
      onAnswer(null);
      return;
    }
    call().then(
      (value) => mine === serial.current && onAnswer(value),
      () => undefined,
    );
  }, deps); // eslint-disable-line react-hooks/exhaustive-deps
}

export default function HashGenerator() {
  const [expected, setExpected] = usePersistentState("hash-generator", "expected", "", { keep: "session" });
  const [text, setText] = usePersistentState("hash-generator", "text", "", { keep: "session" });
  const [textResult, setTextResult] = useState<HashResult | null>(null);
  const [key, setKey] = usePersistentState("hash-generator", "key", "", { keep: "session" });
  const [hmacAlgorithm, setHmacAlgorithm] = usePersistentState("hash-generator", "hmacAlgorithm", "sha256", { keep: "disk" });
  const [mac, setMac] = useState("");
  const [fileAlgorithms, setFileAlgorithms] = useState(DEFAULT_FILE_ALGORITHMS);
  const [items, setItems] = useState<FileItem[]>([]);
  const [running, setRunning] = useState(false);
  const nextId = useRef(0);

  useLatest(text ? () => invoke<HashResult>("text_hashes", { text, algorithms: [...HASH_ALGORITHMS] }) : null, setTextResult, [text]);
  useLatest(
    text && key ? () => invoke<string>("text_hmac", { text, key, algorithm: hmacAlgorithm }) : null,
    (value) => setMac(value ?? ""),
    [text, key, hmacAlgorithm],
  );

  const setItem = (id: string, change: Partial<FileItem>) =>
    setItems((list) => list.map((item) => (item.id === id ? { ...item, ...change } : item)));
  const run = async () => {
    const algorithms = [...fileAlgorithms];
    const queue = items.map((item) => ({ id: item.id, path: item.path }));
    setItems((list) => list.map(({ result: _r, error: _e, ...item }) => ({ ...item, status: "pending" })));
    setRunning(true);
    const worker = async () => {
      for (let next = queue.shift(); next; next = queue.shift()) {
        setItem(next.id, { status: "processing" });
        try {
          const result = await invoke<HashResult>("file_hashes", { path: next.path, algorithms });
          setItem(next.id, { status: "done", result });
        } catch (failure) {
          setItem(next.id, { status: "error", error: String(failure instanceof Error ? failure.message : failure) });
        }
      }
    };
    await Promise.all(Array.from({ length: CONCURRENCY }, worker));
    setRunning(false);
  };
  const summary = matchSummary(items, expected, running);

  return (
    <PageContainer>
      <PageHeader title="Hash Generator" description="MD5, SHA, BLAKE3 and CRC32 for text and files — streams gigabyte files at native speed" />
      <Card className="mb-4">
        <Input label="Verify against expected hash (optional)" className="font-mono" fullWidth placeholder="Paste an expected checksum — matches highlight green" value={expected} onChange={(e) => setExpected(e.target.value)} />
      </Card>
      <Tabs defaultValue="text">
        <TabsList>
          <TabsTrigger value="text">Text</TabsTrigger>
          <TabsTrigger value="files">Files</TabsTrigger>
        </TabsList>
        <TabsContent value="text">
          <TextArea aria-label="Text" variant="code" rows={5} placeholder="Type or paste text — hashes update live" value={text} onChange={(e) => setText(e.target.value)} />
          {text && textResult ? (
            <div className="mt-3 space-y-3" data-testid="text-hashes">
              <div className="text-xs text-gray-500">{textResult.bytes} bytes (UTF-8)</div>
              <table className="w-full text-sm">
                <tbody>
                  {HASH_ALGORITHMS.map((name) => {
                    const digest = textResult.hashes[name] ?? "";
                    const match = digestMatches(digest, expected);
                    return (
                      <tr key={name} data-testid={`digest-${name}`} className={cx(match && "bg-green-500/15")}>
                        <td className="w-32 py-1 pr-3 font-mono text-xs font-bold">
                          {name.toUpperCase()} {match ? <Badge variant="success" size="sm">match</Badge> : null}
                        </td>
                        <td><CopyText text={digest} title="Click to copy" /></td>
                      </tr>
                    );
                  })}
                </tbody>
              </table>
              <div className="flex flex-wrap items-end gap-3">
                <span className="font-bold">HMAC</span>
                <Input aria-label="HMAC key" placeholder="secret key" value={key} onChange={(e) => setKey(e.target.value)} />
                <Select aria-label="HMAC algorithm" value={hmacAlgorithm} onChange={(e) => setHmacAlgorithm(e.target.value)}>
                  {HMAC_ALGORITHMS.map((option) => <option key={option.value} value={option.value}>{option.label}</option>)}
                </Select>
              </div>
              {mac ? <div data-testid="hmac"><CopyText text={mac} title="Click to copy" /></div> : null}
            </div>
          ) : null}
        </TabsContent>
        <TabsContent value="files">
          <div className="mb-3 flex flex-wrap gap-2">
            {HASH_ALGORITHMS.map((name) => (
              <Button key={name} size="small" aria-pressed={fileAlgorithms.includes(name)} variant={fileAlgorithms.includes(name) ? "primary" : "secondary"} onClick={() => setFileAlgorithms((list) => toggleAlgorithm(list, name))}>
                {name.toUpperCase()}
              </Button>
            ))}
          </div>
          <FileDropZone label="Drop any files here" compact={items.length > 0} onFiles={(paths) => setItems((list) => addFiles(list, paths, () => `f${nextId.current++}`))} />
          {items.length > 0 ? (
            <div className="mt-3 flex items-center gap-3">
              {summary.kind === "match" ? <Badge variant="success">checksum matches {summary.name}</Badge> : null}
              {summary.kind === "none" ? <Badge variant="error">no file matches the expected hash</Badge> : null}
              <div className="ml-auto flex gap-2">
                <Button variant="secondary" disabled={running} onClick={() => setItems([])}>Clear</Button>
                <Button disabled={running || fileAlgorithms.length === 0} onClick={() => void run()}>{hashButtonLabel(items.length)}</Button>
              </div>
            </div>
          ) : null}
          <div className="mt-3">
            <BatchList
              items={items.map((item) => ({ ...item, fileName: item.name }))}
              thumbnails={NO_THUMBNAILS}
              running={running}
              itemTestId="hash-file"
              onRemove={(id) => setItems((list) => list.filter((i) => i.id !== id))}
              renderDetail={(row) =>
                row.result ? (
                  <div className="text-xs">
                    <div className="text-gray-500">{formatBytes(row.result.bytes)}</div>
                    {fileAlgorithms.map((name) => {
                      const digest = row.result?.hashes[name];
                      if (digest === undefined) return <div key={name} className="font-mono">{name.toUpperCase()}</div>;
                      return (
                        <div key={name} className={cx("flex gap-2", digestMatches(digest, expected) && "font-bold text-green-500")}>
                          <span className="w-16 font-mono">{name.toUpperCase()}</span>
                          <CopyText text={digest} title={`${name} — click to copy`} />
                        </div>
                      );
                    })}
                  </div>
                ) : null
              }
            />
          </div>
        </TabsContent>
      </Tabs>
    </PageContainer>
  );
}
