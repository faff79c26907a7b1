import { useState } from "react";
import { Badge, Button, Card, ErrorBox, PageContainer, PageHeader, Select, StatItem, Switch, Tabs, TabsContent, TabsList, TabsTrigger, TextArea } from "@/components";
import { InfoCard } from "@/pages/InfoCard";
import { copyText } from "@/pages/copy";
import { useClipboardDetection } from "@/providers/clipboardDetection";
import { FileTab, ImageTab } from "./base64-converter/FileTabs";
import { addHistory, decodeText, decodeUrlSafe, encodeText, encodeUrlSafe, shorten, sizeChange, type Converted, type HistoryEntry } from "./rules/base64-converter";
import { usePersistentState } from "@/state/usePersistentState";

const REFERENCE: [string, string][] = [
  ["What is Base64?", "Base64 is a binary-to-text encoding scheme that represents binary data in ASCII format using 64 printable characters."],
  ["Character Set", "Uses A-Z, a-z, 0-9, +, / (standard) or -, _ (URL-safe) and = for padding."],
  ["Size Increase", "Base64 encoding increases data size by approximately 33% due to the encoding overhead."],
  ["Common Uses", "Email attachments, data URLs, API authentication, embedding binary data in text formats."],
];

function Output({ label, value, placeholder, onClear }: { label: string; value: string; placeholder: string; onClear: () => void }) {
  return (
    <>
      <TextArea className="mt-3 font-mono" rows={6} readOnly aria-label={label} placeholder={placeholder} value={value} />
      <div className="mt-2 flex gap-2">
        <Button size="small" variant="secondary" disabled={!value} onClick={() => void copyText(value)}>Copy</Button>
        <Button size="small" variant="secondary" disabled={!value} onClick={onClear}>Clear</Button>
      </div>
    </>
  );
}

export default function Base64Converter() {
  const { consumePrefill } = useClipboardDetection();
  const [tab, setTab] = useState("text");
  const [prefill] = useState(() => {
    const offered = consumePrefill("base64-converter");
    return offered && !offered.startsWith("data:image/") ? offered : "";
  });
  const [text, setText] = usePersistentState("base64-converter", "text", prefill, { keep: "session", restore: prefill === "" });
  const [output, setOutput] = useState("");
  const [encoding, setEncoding] = usePersistentState("base64-converter", "encoding", "UTF-8", { keep: "disk" });
  const [url, setUrl] = usePersistentState("base64-converter", "url", "", { keep: "session" });
  const [urlOutput, setUrlOutput] = useState("");
  const [urlSafe, setUrlSafe] = usePersistentState("base64-converter", "urlSafe", true, { keep: "disk" });
  const [file, setFile] = useState<{ file: File | null; base64: string; preview: string }>({ file: null, base64: "", preview: "" });
  const [error, setError] = useState("");
  const [history, setHistory] = useState<HistoryEntry[]>([]);

  const remember = (entry: Omit<HistoryEntry, "time">) => setHistory((h) => addHistory(h, { ...entry, time: new Date().toLocaleString() }));
  const run = (input: string, result: Converted, operation: HistoryEntry["operation"], show: (value: string) => void) => {
    setError(result.ok ? "" : result.error);
    if (!result.ok) return;
    show(result.value);
    remember({ input, output: result.value, operation });
  };
  const clearAll = () => {
    setText("");
    setOutput("");
    setUrl("");
    setUrlOutput("");
    setFile({ file: null, base64: "", preview: "" });
    setError("");
  };

  return (
    <PageContainer data-testid="base64-converter">
      <PageHeader title="Base64 Encoder/Decoder" description="Encode and decode text, files, and URLs using Base64 encoding" />
      <Tabs value={tab} onValueChange={setTab}>
        <div className="flex items-center justify-between">
          <TabsList>
            <TabsTrigger value="text">Text</TabsTrigger>
            <TabsTrigger value="file">File</TabsTrigger>
            <TabsTrigger value="image">Image</TabsTrigger>
            <TabsTrigger value="url">URL-Safe</TabsTrigger>
            <TabsTrigger value="history">History</TabsTrigger>
          </TabsList>
          <Button variant="secondary" onClick={clearAll}>Clear All</Button>
        </div>
        {error ? <ErrorBox className="mt-4">{error}</ErrorBox> : null}
        <div className="mt-4">
          <TabsContent value="text">
            <Card title="Text Base64 Conversion">
              <Select label="Character Encoding:" size="small" value={encoding} onChange={(e) => setEncoding(e.target.value)}>
                {["UTF-8", "UTF-16", "ASCII", "ISO-8859-1 (Latin1)"].map((name) => (
                  <option key={name}>{name}</option>
                ))}
              </Select>
              <TextArea className="mt-3 font-mono" rows={8} aria-label="Input Text:" placeholder="Enter text to encode or Base64 to decode..." value={text} onChange={(e) => setText(e.target.value)} />
              <div className="mt-3 flex gap-2">
                <Button onClick={() => run(text, encodeText(text), "encode", setOutput)}>Encode to Base64</Button>
                <Button variant="secondary" onClick={() => run(text, decodeText(text), "decode", setOutput)}>Decode from Base64</Button>
              </div>
              <Output label="Output:" value={output} placeholder="Converted text will appear here..." onClear={() => setOutput("")} />
              {output ? (
                <div className="mt-4 grid grid-cols-3 gap-4">
                  <StatItem value={text.length} label="Input Length" />
                  <StatItem value={output.length} label="Output Length" />
                  <StatItem value={sizeChange(text, output)} label="Size Change" />
                </div>
              ) : null}
            </Card>
          </TabsContent>
          <TabsContent value="file">
            <FileTab
              {...file}
              onFile={(chosen, base64, preview) => setFile({ file: chosen, base64, preview })}
              onBase64={(base64) => setFile({ ...file, base64 })}
              onError={setError}
              onHistory={remember}
            />
          </TabsContent>
          <TabsContent value="image">
            <ImageTab />
          </TabsContent>
          <TabsContent value="url">
            <Card title="URL-Safe Base64 Conversion">
              <Card variant="outlined" padding="small" className="mb-3" title="URL-Safe Base64">
                <p className="text-sm">URL-safe Base64 replaces '+' with '-' and '/' with '_', and removes padding '=' characters. This makes it safe to use in URLs and filenames.</p>
              </Card>
              <Switch label="Use URL-safe encoding (recommended)" checked={urlSafe} onCheckedChange={setUrlSafe} />
              <TextArea className="mt-3 font-mono" rows={6} aria-label="URL input" placeholder="Enter text/URL to encode or URL-safe Base64 to decode..." value={url} onChange={(e) => setUrl(e.target.value)} />
              <div className="mt-3 flex gap-2">
                <Button onClick={() => run(url, encodeUrlSafe(url, urlSafe), "encode", setUrlOutput)}>Encode URL-Safe</Button>
                <Button variant="secondary" onClick={() => run(url, decodeUrlSafe(url, urlSafe), "decode", setUrlOutput)}>Decode URL-Safe</Button>
              </div>
              <Output label="URL-safe output" value={urlOutput} placeholder="URL-safe Base64 result will appear here..." onClear={() => setUrlOutput("")} />
              {urlOutput ? (
                <div className="mt-3 text-sm">
                  <strong>Character Differences:</strong>
                  <div>Standard Base64: + / =</div>
                  <div>URL-Safe Base64: - _ (no padding)</div>
                </div>
              ) : null}
            </Card>
          </TabsContent>
          <TabsContent value="history">
            <Card title="Conversion History">
              <div className="mb-3 flex items-center justify-between">
                <span className="text-sm">{history.length} conversions in history</span>
                <Button size="small" variant="secondary" disabled={!history.length} onClick={() => setHistory([])}>Clear History</Button>
              </div>
              {history.length === 0 ? (
                <p className="text-sm text-gray-500">No conversions yet. Start encoding or decoding to build your history!</p>
              ) : (
                <ul data-testid="base64-history" className="flex flex-col gap-3">
                  {history.map((entry, i) => (
                    <li key={i} className="edge rounded-md border-gray-400 p-2 text-sm">
                      <Badge variant={entry.operation === "encode" ? "info" : "success"}>{entry.operation === "encode" ? "Encode" : "Decode"}</Badge> <span className="text-xs text-gray-500">{entry.time}</span>
                      {[entry.input, entry.output].map((value, k) => (
                        <div key={k} className="mt-1 flex items-start gap-2 font-mono text-xs">
                          <span className="flex-1 break-all">{shorten(value, 100, "...")}</span>
                          <Button size="small" variant="secondary" onClick={() => void copyText(value)}>Copy</Button>
                        </div>
                      ))}
                    </li>
                  ))}
                </ul>
              )}
            </Card>
          </TabsContent>
        </div>
      </Tabs>
      <InfoCard title="Base64 Encoding Reference" items={REFERENCE} />
    </PageContainer>
  );
}
