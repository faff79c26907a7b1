import { useState } from "react";
import {
  AutoGrid,
  Button,
  Card,
  Checkbox,
  CodeBlock,
  Heading,
  Input,
  Label,
  PageContainer,
  PageHeader,
  Select,
  Tabs,
  TabsContent,
  TabsList,
  TabsTrigger,
  TextArea,
} from "@/components";
import { copyText } from "@/pages/copy";
import {
  basicUserProblem,
  COMMON_HEADERS,
  CONTENT_TYPES,
  EXAMPLE_URL,
  METHODS,
  applyCommonHeader,
  applyPreset,
  generateCommand,
  importCommand,
  initialConfig,
  parseTimeout,
  type AuthType,
  type BodyType,
  type CurlConfig,
  editRow,
  type FormRow,
  type KeyValueRow,
  type PresetKey,
} from "./rules/curl-generator";
import { usePersistentState } from "@/state/usePersistentState";

function Rows<R extends KeyValueRow>({
  rows,
  keyPlaceholder,
  valuePlaceholder,
  onChange,
  withType = false,
}: {
  rows: R[];
  keyPlaceholder: string;
  valuePlaceholder: (row: R) => string;
  onChange: (rows: R[]) => void;
  withType?: boolean;
}) {
  const update = (index: number, patch: Partial<R>) => onChange(rows.map((row, i) => (i === index ? editRow(row, patch) : row)));
  return (
    <div className="flex flex-col gap-2">
      {rows.map((row, index) => (
        <div key={index} className="flex items-center gap-2">
          <Checkbox aria-label={`Use row ${index + 1}`} checked={row.enabled} onChange={(e) => update(index, { enabled: e.target.checked } as Partial<R>)} />
          <Input placeholder={keyPlaceholder} value={row.key} onChange={(e) => update(index, { key: e.target.value } as Partial<R>)} />
          {withType ? (
            <Select
              aria-label="Field type"
              size="small"
              value={(row as unknown as FormRow).type}
              onChange={(e) => update(index, { type: e.target.value } as unknown as Partial<R>)}
            >
              <option value="text">Text</option>
              <option value="file">File</option>
            </Select>
          ) : null}
          <Input placeholder={valuePlaceholder(row)} value={row.value} onChange={(e) => update(index, { value: e.target.value } as Partial<R>)} />
          <Button size="small" variant="danger" aria-label="Remove" onClick={() => onChange(rows.filter((_, i) => i !== index))}>
            🗑️
          </Button>
        </div>
      ))}
    </div>
  );
}

const PRESET_BUTTONS: readonly [PresetKey, string][] = [
  ["json-post", "📝 JSON POST"],
  ["form-post", "📋 Form POST"],
  ["auth-get", "🔐 Auth GET"],
  ["file-upload", "📁 File Upload"],
];

const BODY_TYPES: readonly [BodyType, string][] = [
  ["none", "No Body"],
  ["raw", "Raw/JSON"],
  ["form-urlencoded", "Form URL Encoded"],
  ["form-data", "Form Data/Multipart"],
];

export default function CurlGenerator() {
  const [config, setConfig] = usePersistentState<CurlConfig>("curl-generator", "config", initialConfig, { keep: "session" });
  const [tab, setTab] = useState("basic");
  const [command, setCommand] = useState<{ oneLine: string; multiLine: string } | null>(null);
  const [importText, setImportText] = usePersistentState("curl-generator", "importText", "", { keep: "session" });
  const [timeoutText, setTimeoutText] = usePersistentState("curl-generator", "timeoutText", "30", { keep: "disk" });

  const patch = (next: Partial<CurlConfig>) => setConfig((current) => ({ ...current, ...next }));
  const contentTypeRow = config.headers.findIndex((row) => row.key === "Content-Type");

  const runImport = () => {
    try {
      setConfig((current) => importCommand(current, importText));
      setImportText("");
    } catch (error) {
      console.error("Failed to parse curl command:", error);
    }
  };

  const option = (key: "followRedirects" | "verbose" | "silent" | "includeHeaders", label: string) => (
    <Checkbox label={label} checked={config.options[key]} onChange={(e) => patch({ options: { ...config.options, [key]: e.target.checked } })} />
  );

  return (
    <PageContainer data-testid="curl-generator">
      <PageHeader title="cURL Command Generator" description="Generate cURL commands for HTTP requests with advanced options and authentication" />
      <Tabs value={tab} onValueChange={setTab}>
        <TabsList>
          <TabsTrigger value="basic">Basic</TabsTrigger>
          <TabsTrigger value="headers">Headers</TabsTrigger>
          <TabsTrigger value="body">Body</TabsTrigger>
          <TabsTrigger value="auth">Authentication</TabsTrigger>
          <TabsTrigger value="options">Options</TabsTrigger>
          <TabsTrigger value="import">Import</TabsTrigger>
        </TabsList>
        <TabsContent value="basic">
          <Card className="mb-4" title="Basic Request Configuration">
            <div className="flex gap-2">
              <Select aria-label="Method:" value={config.method} onChange={(e) => patch({ method: e.target.value })}>
                {METHODS.map((m) => (
                  <option key={m}>{m}</option>
                ))}
              </Select>
              <div className="flex-1">
                <Input aria-label="URL:" fullWidth placeholder={EXAMPLE_URL} value={config.url} onChange={(e) => patch({ url: e.target.value })} />
              </div>
            </div>
            <div className="mt-3 flex items-center justify-between">
              <Label>Query Parameters:</Label>
              <Button size="small" variant="secondary" icon="➕" onClick={() => patch({ queryParams: [...config.queryParams, { key: "", value: "", enabled: true }] })}>
                Add Parameter
              </Button>
            </div>
            <Rows rows={config.queryParams} keyPlaceholder="Parameter name" valuePlaceholder={() => "Parameter value"} onChange={(queryParams) => patch({ queryParams })} />
            <Label className="mt-3">Quick Start:</Label>
            <div className="flex flex-wrap gap-2">
              {PRESET_BUTTONS.map(([key, label]) => (
                <Button key={key} size="small" variant="secondary" onClick={() => setConfig((current) => applyPreset(current, key))}>
                  {label}
                </Button>
              ))}
            </div>
          </Card>
        </TabsContent>
        <TabsContent value="headers">
          <Card className="mb-4" title="HTTP Headers">
            <div className="mb-2 flex items-center justify-between">
              <Label>Headers:</Label>
              <Button size="small" variant="secondary" icon="➕" onClick={() => patch({ headers: [...config.headers, { key: "", value: "", enabled: true }] })}>
                Add Header
              </Button>
            </div>
            <Rows rows={config.headers} keyPlaceholder="Header name" valuePlaceholder={() => "Header value"} onChange={(headers) => patch({ headers })} />
            <Label className="mt-3">Common Headers:</Label>
            <div className="flex flex-wrap gap-2">
              {COMMON_HEADERS.map((header) => (
                <Button key={header.name} size="small" variant="secondary" onClick={() => patch({ headers: applyCommonHeader(config.headers, header.name, header.value) })}>
                  {header.name}
                </Button>
              ))}
            </div>
          </Card>
        </TabsContent>
        <TabsContent value="body">
          <Card className="mb-4" title="Request Body">
            <Label>Body Type:</Label>
            <div className="mb-3 flex flex-wrap gap-4 text-sm" role="radiogroup">
              {BODY_TYPES.map(([value, label]) => (
                <label key={value} className="flex items-center gap-1">
                  <input type="radio" name="curl-body-type" checked={config.bodyType === value} onChange={() => patch({ bodyType: value })} />
                  {label}
                </label>
              ))}
            </div>
            {config.bodyType === "raw" ? (
              <>
                <Select
                  label="Content-Type:"
                  value={contentTypeRow === -1 ? "" : config.headers[contentTypeRow].value}
                  onChange={(e) => {
                    if (contentTypeRow === -1) return;
                    patch({ headers: config.headers.map((row, i) => (i === contentTypeRow ? { ...row, value: e.target.value } : row)) });
                  }}
                >
                  <option value="">Select content type</option>
                  {CONTENT_TYPES.map((type) => (
                    <option key={type}>{type}</option>
                  ))}
                </Select>
                <TextArea
                  className="mt-2"
                  variant="code"
                  rows={10}
                  aria-label="Body"
                  placeholder="Enter request body (JSON, XML, text, etc.)"
                  value={config.body}
                  onChange={(e) => patch({ body: e.target.value })}
                />
              </>
            ) : null}
            {config.bodyType === "form-urlencoded" || config.bodyType === "form-data" ? (
              <>
                <div className="mb-2 flex items-center justify-between">
                  <Label>Form Fields:</Label>
                  <Button
                    size="small"
                    variant="secondary"
                    icon="➕"
                    onClick={() => patch({ formFields: [...config.formFields, { key: "", value: "", type: "text", enabled: true }] })}
                  >
                    Add Field
                  </Button>
                </div>
                <Rows
                  rows={config.formFields}
                  withType={config.bodyType === "form-data"}
                  keyPlaceholder="Field name"
                  valuePlaceholder={(row) => (row.type === "file" ? "@/path/to/file" : "Field value")}
                  onChange={(formFields) => patch({ formFields })}
                />
              </>
            ) : null}
          </Card>
        </TabsContent>
        <TabsContent value="auth">
          <Card className="mb-4" title="Authentication">
            <Select
              label="Authentication Type:"
              value={config.auth.type}
              onChange={(e) => patch({ auth: { ...config.auth, type: e.target.value as AuthType } })}
            >
              <option value="none">No Authentication</option>
              <option value="basic">Basic Auth</option>
              <option value="bearer">Bearer Token</option>
              <option value="api-key">API Key</option>
            </Select>
            <div className="mt-3 grid grid-cols-1 gap-3 md:grid-cols-2">
              {config.auth.type === "basic" ? (
                <>
                  <Input label="Username:" placeholder="Enter username" value={config.auth.username} error={basicUserProblem(config.auth.username) ?? undefined} onChange={(e) => patch({ auth: { ...config.auth, username: e.target.value } })} />
                  <Input label="Password:" type="password" placeholder="Enter password" value={config.auth.password} onChange={(e) => patch({ auth: { ...config.auth, password: e.target.value } })} />
                </>
              ) : null}
              {config.auth.type === "bearer" ? (
                <Input label="Bearer Token:" placeholder="Enter bearer token" value={config.auth.token} onChange={(e) => patch({ auth: { ...config.auth, token: e.target.value } })} />
              ) : null}
              {config.auth.type === "api-key" ? (
                <>
                  <Input label="Header Name:" placeholder="X-API-Key" value={config.auth.apiKeyHeader} onChange={(e) => patch({ auth: { ...config.auth, apiKeyHeader: e.target.value } })} />
                  <Input label="API Key:" placeholder="Enter API key" value={config.auth.apiKey} onChange={(e) => patch({ auth: { ...config.auth, apiKey: e.target.value } })} />
                </>
              ) : null}
            </div>
          </Card>
        </TabsContent>
        <TabsContent value="options">
          <Card className="mb-4" title="cURL Options">
            <div className="flex flex-col gap-2">
              {option("followRedirects", "Follow Redirects (-L)")}
              <Checkbox
                label="Ignore SSL Errors (-k)"
                checked={!config.options.verifySSL}
                onChange={(e) => patch({ options: { ...config.options, verifySSL: !e.target.checked } })}
              />
              {option("verbose", "Verbose Output (-v)")}
              {option("silent", "Silent Mode (-s)")}
              {option("includeHeaders", "Include Headers (-i)")}
              <Input
                label="Timeout (seconds):"
                type="number"
                min={1}
                max={300}
                value={timeoutText}
                onChange={(e) => {
                  setTimeoutText(e.target.value);
                  patch({ options: { ...config.options, timeout: parseTimeout(e.target.value) } });
                }}
              />
            </div>
          </Card>
        </TabsContent>
        <TabsContent value="import">
          <Card className="mb-4" title="Import cURL Command">
            <Label htmlFor="curl-import">Paste cURL Command:</Label>
            <TextArea
              id="curl-import"
              variant="code"
              rows={6}
              placeholder={`curl -X POST https://api.example.com/data -H 'Content-Type: application/json' -d '{"key":"value"}'`}
              value={importText}
              onChange={(e) => setImportText(e.target.value)}
            />
            <div className="mt-2 flex gap-2">
              <Button icon="📥" onClick={runImport}>
                Import &amp; Parse
              </Button>
              <Button variant="secondary" icon="🗑️" disabled={importText === ""} onClick={() => setImportText("")}>
                Clear
              </Button>
            </div>
          </Card>
        </TabsContent>
      </Tabs>
      <Card className="mb-4" title="Generated cURL Command">
        <Button size="large" icon="⚡" onClick={() => setCommand(generateCommand(config))}>
          Generate cURL
        </Button>
        {command ? (
          <div className="mt-3" data-testid="curl-output">
            <div className="mb-1 flex items-center justify-between">
              <Label>One-line Command:</Label>
              <div className="flex gap-2">
                <Button size="small" variant="secondary" icon="📋" onClick={() => void copyText(command.oneLine)}>
                  Copy
                </Button>
                <Button size="small" variant="secondary" icon="📋" onClick={() => void copyText(command.multiLine)}>
                  Copy Multi-line
                </Button>
              </div>
            </div>
            <CodeBlock copyable>{command.oneLine}</CodeBlock>
            <Label className="mt-3">Multi-line Command:</Label>
            <CodeBlock copyable>{command.multiLine}</CodeBlock>
          </div>
        ) : null}
      </Card>
      <Card title="cURL Reference">
        <AutoGrid minWidth="280px">
          <div>
            <Heading level={5}>📝 Common Options</Heading>
            <p className="text-sm">-X: HTTP method, -H: Headers, -d: Data/Body, -u: Basic auth, -L: Follow redirects</p>
          </div>
          <div>
            <Heading level={5}>🔐 Authentication</Heading>
            <p className="text-sm">Basic: -u user:pass, Bearer: -H &quot;Authorization: Bearer token&quot;, API Key: -H &quot;X-API-Key: key&quot;</p>
          </div>
          <div>
            <Heading level={5}>📁 File Upload</Heading>
            <p className="text-sm">Form data: -F &quot;file=@path/to/file&quot;, Binary: --data-binary &quot;@file&quot;, URL: -T file</p>
          </div>
          <div>
            <Heading level={5}>🔧 Debug Options</Heading>
            <p className="text-sm">-v: Verbose, -i: Include headers, -s: Silent, -S: Show errors, --trace: Detailed trace</p>
          </div>
        </AutoGrid>
      </Card>
    </PageContainer>
  );
}
