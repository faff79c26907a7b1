import { useState } from "react";
import {
  Button,
  Card,
  Checkbox,
  ErrorBox,
  Heading,
  Input,
  Label,
  PageContainer,
  PageHeader,
  Tabs,
  TabsContent,
  TabsList,
  TabsTrigger,
  TextArea,
  cx,
  openExternal,
} from "@/components";
import { TrashIcon } from "@/icons";
import { copyText } from "@/pages/copy";
import { invoke } from "@/platform";
import { bodySize } from "./rules/webhook-server";
import {
  ECHO_URL,
  INITIAL_HEADERS,
  INITIAL_URL,
  TEMPLATES,
  headersToSend,
  mergeTemplateHeaders,
  reformat,
  resultOf,
  sendFailureText,
  sendRefusal,
  shownPayload,
  statusTone,
  templatePayloadText,
  withResult,
  type HeaderRow,
  type TemplateKey,
  type WebhookAnswer,
  type WebhookResult,
} from "./rules/webhook-generator";
import { usePersistentState } from "@/state/usePersistentState";

const SERVICES = [
  { name: "🪝 Webhook Inspector", text: "Free webhook testing service with unique URLs and request inspection.", url: "https://webhook.example.net/" },
  { name: "📡 RequestBin", text: "Inspect HTTP requests made to your bins with detailed request data.", url: "https://requestbin.example.com/" },
  { name: "Ngrok", text: "Expose local servers to the internet for webhook development and testing.", url: "https://ngrok.com/" },
] as const;

const toneClass = { success: "text-green-500", warning: "text-yellow-500", error: "text-red-500" } as const;

export default function WebhookGenerator() {
  const [tab, setTab] = useState("generator");
  const [url, setUrl] = usePersistentState("webhook-generator", "url", INITIAL_URL, { keep: "session" });
  const [template, setTemplate] = usePersistentState<TemplateKey>("webhook-generator", "template", "github", { keep: "disk" });
  const [own, setOwn] = usePersistentState("webhook-generator", "own", "", { keep: "session" });
  const [rows, setRows] = usePersistentState<HeaderRow[]>("webhook-generator", "rows", () => INITIAL_HEADERS.map((row) => ({ ...row })), { keep: "session" });
  const [results, setResults] = useState<WebhookResult[]>([]);
  const [sending, setSending] = useState(false);
  const [error, setError] = useState("");

  // Made on every drawing: the template's times and tokens are new until the user holds a payload.
  const payload = shownPayload(own, template);

  const useTemplate = (key: TemplateKey) => {
    const chosen = TEMPLATES.find((t) => t.key === key);
    if (!chosen) return;
    setTemplate(key);
    setOwn(templatePayloadText(key));
    setRows((current) => mergeTemplateHeaders(current, chosen.headers()));
  };

  const restyle = (indent: boolean) => {
    const next = reformat(payload, indent);
    if (next === null) setError(indent ? "Invalid JSON - cannot format" : "Invalid JSON - cannot minify");
    else setOwn(next);
  };

  const updateRow = (index: number, patch: Partial<HeaderRow>) =>
    setRows((current) => current.map((row, i) => (i === index ? { ...row, ...patch } : row)));

  const send = async () => {
    setError("");
    setSending(true);
    try {
      const refusal = sendRefusal(url, own);
      if (refusal) {
        setError(refusal);
        return;
      }
      const body = shownPayload(own, template);
      const answer = await invoke<WebhookAnswer>("send_webhook", { url, method: "POST", headers: headersToSend(rows), body });
      setResults((list) => withResult(list, resultOf(url, answer)));
    } catch (failure) {
      setError(sendFailureText(failure));
    } finally {
      setSending(false);
    }
  };

  return (
    <PageContainer data-testid="webhook-generator">
      <PageHeader title="Webhook Generator" description="Create test payloads for webhooks with popular service templates" />
      <Tabs value={tab} onValueChange={setTab}>
        <TabsList>
          <TabsTrigger value="generator">Payload Generator</TabsTrigger>
          <TabsTrigger value="tester">Webhook Tester</TabsTrigger>
        </TabsList>
        <TabsContent value="generator">
          <Card className="mb-4">
            <Heading level={3} className="mb-3">
              Webhook Configuration
            </Heading>
            <Label htmlFor="webhook-url">Webhook URL:</Label>
            <Input id="webhook-url" fullWidth placeholder={INITIAL_URL} value={url} onChange={(e) => setUrl(e.target.value)} />
            <Label className="mt-4">Template:</Label>
            <div className="grid grid-cols-1 gap-3 md:grid-cols-2 lg:grid-cols-3">
              {TEMPLATES.map((t) => {
                const chosen = t.key === template;
                return (
                  <div
                    key={t.key}
                    data-testid={`template-${t.key}`}
                    className={cx("rounded border p-3", chosen ? "border-cyan-500 bg-cyan-500/10" : "border-gray-500/40")}
                  >
                    <div className="flex items-center justify-between gap-2">
                      <Heading level={4} className="text-sm">
                        {t.name}
                      </Heading>
                      <Button size="small" variant={chosen ? "primary" : "secondary"} onClick={() => useTemplate(t.key)}>
                        {chosen ? "Selected" : "Use"}
                      </Button>
                    </div>
                    <p className="mt-1 text-xs opacity-80">{t.description}</p>
                  </div>
                );
              })}
            </div>
            <div className="mt-4 flex items-center justify-between">
              <Label htmlFor="webhook-payload">Payload (JSON):</Label>
              <div className="flex gap-2">
                <Button size="small" variant="secondary" onClick={() => restyle(true)}>
                  Format
                </Button>
                <Button size="small" variant="secondary" icon="📦" onClick={() => restyle(false)}>
                  Minify
                </Button>
                <Button size="small" variant="secondary" onClick={() => setOwn(templatePayloadText(template))}>
                  Regenerate
                </Button>
              </div>
            </div>
            <TextArea
              id="webhook-payload"
              variant="code"
              rows={16}
              resize="none"
              placeholder="Enter your JSON payload here..."
              value={payload}
              onChange={(e) => setOwn(e.target.value)}
            />
            <div className="mt-4 flex items-center justify-between">
              <Label>Headers:</Label>
              <Button size="small" variant="secondary" onClick={() => setRows((current) => [...current, { key: "", value: "", enabled: true }])}>
                Add Header
              </Button>
            </div>
            <div className="mt-2 flex flex-col gap-2">
              {rows.map((row, index) => (
                <div key={index} className="flex items-center gap-2" data-testid="header-row">
                  <Checkbox
                    aria-label={`Send header ${index + 1}`}
                    checked={row.enabled}
                    onChange={(e) => updateRow(index, { enabled: e.target.checked })}
                  />
                  <Input placeholder="Header name" value={row.key} onChange={(e) => updateRow(index, { key: e.target.value })} />
                  <Input placeholder="Header value" value={row.value} onChange={(e) => updateRow(index, { value: e.target.value })} />
                  <Button
                    size="small"
                    variant="danger"
                    icon={TrashIcon}
                    aria-label="Remove header"
                    onClick={() => setRows((current) => current.filter((_, i) => i !== index))}
                  />
                </div>
              ))}
            </div>
          </Card>
        </TabsContent>
        <TabsContent value="tester">
          <Card className="mb-4">
            <Heading level={3} className="mb-3">
              Webhook Tester
            </Heading>
            <p className="text-sm">
              <strong>Target URL:</strong> <span className="font-mono">{url}</span>
            </p>
            <p className="text-sm">
              <strong>Payload Size:</strong> {bodySize(payload)} bytes
            </p>
            <Button className="mt-3" size="large" loading={sending} disabled={sending} onClick={() => void send()}>
              {sending ? "Sending..." : "Send Test Webhook"}
            </Button>
            {error ? <ErrorBox className="mt-3">{error}</ErrorBox> : null}
            {results.length > 0 ? (
              <div className="mt-4">
                <Heading level={4} className="mb-2">
                  Test Results
                </Heading>
                {results.map((result, index) => (
                  <Card key={index} variant="outlined" className="mb-3" data-testid="webhook-result">
                    <div className="flex items-center gap-3 text-sm">
                      <span className={cx("font-mono font-bold", toneClass[statusTone(result.status)])}>{result.status}</span>
                      <span>{result.responseTime}ms</span>
                      <span className="opacity-70">{new Date().toLocaleString()}</span>
                    </div>
                    <p className="text-sm">
                      <strong>URL:</strong> {result.url}
                    </p>
                    {result.error ? (
                      <p className="text-sm text-red-500">
                        <strong>Error:</strong> {result.error}
                      </p>
                    ) : null}
                    <div className="mt-2 text-sm">
                      <strong>Response Headers:</strong>
                      <pre className="max-h-40 overflow-auto whitespace-pre-wrap break-all font-mono text-xs">
                        {Object.entries(result.headers)
                          .map(([name, value]) => `${name}: ${value}`)
                          .join("\n")}
                      </pre>
                    </div>
                    <div className="mt-2 text-sm">
                      <div className="flex items-center gap-2">
                        <strong>Response Body:</strong>
                        <Button size="small" variant="secondary" onClick={() => void copyText(result.body)}>
                          Copy
                        </Button>
                      </div>
                      <pre className="max-h-60 overflow-auto whitespace-pre-wrap break-all font-mono text-xs" data-testid="webhook-result-body">
                        {result.body}
                      </pre>
                    </div>
                  </Card>
                ))}
              </div>
            ) : null}
          </Card>
        </TabsContent>
      </Tabs>
      <Card>
        <Heading level={3} className="mb-3">
          Webhook Testing Services
        </Heading>
        <div className="grid grid-cols-1 gap-3 md:grid-cols-2">
          {SERVICES.map((service) => (
            <div key={service.name} className="rounded border border-gray-500/40 p-3 text-sm">
              <strong>{service.name}</strong>
              <p className="my-1 opacity-80">{service.text}</p>
              <Button size="small" variant="secondary" onClick={() => void openExternal(service.url)}>
                Visit →
              </Button>
            </div>
          ))}
          <div className="rounded border border-gray-500/40 p-3 text-sm">
            <strong>🏃 Postman Echo</strong>
            <p className="my-1 opacity-80">Echo service that returns the data you send, perfect for webhook testing.</p>
            <Button size="small" variant="secondary" onClick={() => setUrl(ECHO_URL)}>
              Use URL
            </Button>
          </div>
        </div>
      </Card>
    </PageContainer>
  );
}
