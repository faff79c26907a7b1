import { useState } from "react";
import {
  Badge,
  Button,
  Card,
  Checkbox,
  ErrorBox,
  Heading,
  Input,
  PageContainer,
  PageHeader,
  Select,
  Tabs,
  TabsContent,
  TabsList,
  TabsTrigger,
  TextArea,
} from "@/components";
import { PlusIcon, SpinnerIcon, TrashIcon } from "@/icons";
import { clipboard } from "@/platform";
import {
  BODY_PLACEHOLDERS,
  DEFAULT_URL,
  JSON_EXAMPLE,
  METHODS,
  QUICK_EXAMPLES,
  bodyPlan,
  failureMessage,
  isHttpUrl,
  NOT_AN_HTTP_URL,
  requestHeaders,
  requestUrl,
  responseSize,
  sizeText,
  statusTone,
  withoutContentType,
  type BodyType,
  type Row,
} from "./rules/rest-api-tester";
import { layoutJson } from "./rules/json-formatter";
import { usePersistentState } from "@/state/usePersistentState";

interface ApiResponse {
  status: number;
  statusText: string;
  headers: Record<string, string>;
  data: unknown;
  /** A JSON body's text as it came, which the page lays out (its numbers as sent). */
  jsonText?: string;
  responseTime: number;
  size: number;
}

const blankRow = (enabled: boolean): Row => ({ key: "", value: "", enabled });

// The data as JSON with two-space indentation; a JSON body keeps its numbers as they were sent.
const responseJson = (response: ApiResponse) =>
  (response.jsonText !== undefined ? layoutJson(response.jsonText, 2) : null) ?? JSON.stringify(response.data, null, 2);

function RowsEditor({
  title,
  rows,
  keyPlaceholder,
  valuePlaceholder,
  onChange,
}: {
  title: string;
  rows: Row[];
  keyPlaceholder: string;
  valuePlaceholder: string;
  onChange: (rows: Row[]) => void;
}) {
  const update = (index: number, patch: Partial<Row>) => onChange(rows.map((row, i) => (i === index ? { ...row, ...patch } : row)));
  return (
    <div>
      <div className="mb-2 flex items-center justify-between">
        <Heading level={5}>{title}</Heading>
        <Button size="small" variant="secondary" icon={PlusIcon} onClick={() => onChange([...rows, blankRow(true)])}>
          Add
        </Button>
      </div>
      {rows.map((row, index) => (
        <div key={index} className="mb-2 flex items-center gap-2">
          <Checkbox aria-label={`${title} row ${index + 1}`} checked={row.enabled} onChange={(e) => update(index, { enabled: e.target.checked })} />
          <Input placeholder={keyPlaceholder} value={row.key} onChange={(e) => update(index, { key: e.target.value })} />
          <Input placeholder={valuePlaceholder} value={row.value} onChange={(e) => update(index, { value: e.target.value })} />
          <Button size="small" variant="danger" icon={TrashIcon} aria-label="Remove row" onClick={() => onChange(rows.filter((_, i) => i !== index))} />
        </div>
      ))}
    </div>
  );
}

const METHOD_NOTES = [
  ["GET", "Retrieve data from a server. Should not modify any data."],
  ["POST", "Send data to create a new resource on the server."],
  ["PUT", "Update or replace an entire resource with new data."],
  ["PATCH", "Partially update a resource with only the changed fields."],
  ["DELETE", "Remove a resource from the server."],
  ["Status Codes", "2xx Success, 3xx Redirection, 4xx Client Error, 5xx Server Error."],
] as const;

export default function RestApiTester() {
  const [method, setMethod] = usePersistentState<string>("rest-api-tester", "method", "GET", { keep: "disk" });
  const [url, setUrl] = usePersistentState("rest-api-tester", "url", DEFAULT_URL, { keep: "session" });
  const [headers, setHeaders] = usePersistentState<Row[]>("rest-api-tester", "headers", [{ key: "Content-Type", value: "application/json", enabled: true }, blankRow(false)], { keep: "session" });
  const [query, setQuery] = usePersistentState<Row[]>("rest-api-tester", "query", [blankRow(false)], { keep: "session" });
  const [body, setBody] = usePersistentState("rest-api-tester", "body", "", { keep: "session" });
  const [bodyType, setBodyType] = usePersistentState<BodyType>("rest-api-tester", "bodyType", "json", { keep: "disk" });
  const [response, setResponse] = useState<ApiResponse | null>(null);
  const [loading, setLoading] = useState(false);
  const [error, setError] = useState("");

  const send = async () => {
    setLoading(true);
    setError("");
    setResponse(null);
    try {
      const started = performance.now();
      let sentHeaders = requestHeaders(headers);
      if (!isHttpUrl(url)) throw new Error(NOT_AN_HTTP_URL);
      const plan = bodyPlan(method, bodyType, body);
      if (plan.kind === "invalid") throw new Error(plan.error);
      let payload: BodyInit | undefined;
      if (plan.kind === "text") payload = plan.text;
      if (plan.kind === "form") {
        const form = new FormData();
        for (const [key, value] of plan.fields) form.append(key, value);
        payload = form;
        sentHeaders = withoutContentType(sentHeaders);
      }
      const answer = await fetch(requestUrl(url, query), { method, headers: sentHeaders, body: payload });
      const responseTime = Math.round(performance.now() - started);
      const answerHeaders: Record<string, string> = {};
      answer.headers.forEach((value, name) => {
        answerHeaders[name] = value;
      });
      const isJson = (answer.headers.get("content-type") ?? "").includes("application/json");
      const text = await answer.text();
      const data: unknown = isJson ? JSON.parse(text) : text;
      setResponse({
        status: answer.status,
        statusText: answer.statusText,
        headers: answerHeaders,
        data,
        jsonText: isJson ? text : undefined,
        responseTime,
        size: responseSize(data),
      });
    } catch (failure) {
      setError(failureMessage(failure));
    } finally {
      setLoading(false);
    }
  };

  const copyResponse = async () => {
    if (!response) return;
    try {
      await clipboard.writeText(responseJson(response));
    } catch (failure) {
      console.error("Failed to copy response:", failure);
    }
  };

  return (
    <PageContainer data-testid="rest-api-tester">
      <PageHeader title="REST API Tester" description="Simple HTTP client for testing REST APIs with request and response inspection" />
      <div className="grid grid-cols-1 gap-4 lg:grid-cols-2">
        <Card>
          <Heading level={3} className="mb-3">
            Request Configuration
          </Heading>
          <div className="flex gap-2">
            <Select aria-label="Method" value={method} onChange={(e) => setMethod(e.target.value)}>
              {METHODS.map((m) => (
                <option key={m} value={m}>
                  {m}
                </option>
              ))}
            </Select>
            <div className="flex-1">
              <Input aria-label="URL" fullWidth className="font-mono" placeholder="Enter API URL" value={url} onChange={(e) => setUrl(e.target.value)} />
            </div>
            <Button loading={loading} disabled={loading || url === ""} onClick={() => void send()}>
              {loading ? "Sending..." : "Send"}
            </Button>
          </div>
          <div className="mt-3 text-sm">
            <span>Quick Examples:</span>
            <div className="mt-1 flex flex-wrap gap-2">
              {QUICK_EXAMPLES.map((example) => (
                <Button
                  key={example.label}
                  size="small"
                  variant="secondary"
                  onClick={() => {
                    setUrl(example.url);
                    setQuery([blankRow(false)]);
                  }}
                >
                  {example.label}
                </Button>
              ))}
            </div>
          </div>
          <div className="mt-4">
            <Tabs defaultValue="query">
              <TabsList>
                <TabsTrigger value="query">Query Params</TabsTrigger>
                <TabsTrigger value="headers">Headers</TabsTrigger>
                <TabsTrigger value="body">Body</TabsTrigger>
              </TabsList>
              <TabsContent value="query">
                <RowsEditor title="Query Parameters" rows={query} keyPlaceholder="Parameter key" valuePlaceholder="Parameter value" onChange={setQuery} />
              </TabsContent>
              <TabsContent value="headers">
                <RowsEditor title="Headers" rows={headers} keyPlaceholder="Header name" valuePlaceholder="Header value" onChange={setHeaders} />
              </TabsContent>
              <TabsContent value="body">
                <Heading level={5} className="mb-2">
                  Request Body
                </Heading>
                <div className="mb-2 flex items-center gap-2">
                  <Select aria-label="Body type" size="small" value={bodyType} onChange={(e) => setBodyType(e.target.value as BodyType)}>
                    <option value="json">JSON</option>
                    <option value="text">Text</option>
                    <option value="form">Form Data</option>
                  </Select>
                  {bodyType === "json" ? (
                    <Button
                      size="small"
                      variant="secondary"
                      onClick={() => {
                        setBody(JSON_EXAMPLE);
                        setBodyType("json");
                      }}
                    >
                      JSON Example
                    </Button>
                  ) : null}
                </div>
                <TextArea aria-label="Request body" variant="code" rows={10} resize="vertical" placeholder={BODY_PLACEHOLDERS[bodyType]} value={body} onChange={(e) => setBody(e.target.value)} />
              </TabsContent>
            </Tabs>
          </div>
        </Card>
        <Card>
          <div className="mb-3 flex items-center justify-between">
            <Heading level={3}>Response</Heading>
            {response ? (
              <Button size="small" variant="secondary" onClick={() => void copyResponse()}>
                Copy Response
              </Button>
            ) : null}
          </div>
          {loading ? (
            <div className="flex items-center gap-2 text-sm">
              <SpinnerIcon size={16} /> Sending request...
            </div>
          ) : error ? (
            <ErrorBox>
              <strong>Request Failed</strong>
              <div data-testid="rest-error">{error}</div>
            </ErrorBox>
          ) : response ? (
            <div data-testid="rest-response">
              <div className="mb-3 flex items-center gap-3 text-sm">
                <Badge variant={statusTone(response.status)} data-testid="rest-status">
                  {response.status} {response.statusText}
                </Badge>
                <span>{response.responseTime}ms</span>
                <span data-testid="rest-size">{sizeText(response.size)}</span>
              </div>
              <Tabs defaultValue="body">
                <TabsList>
                  <TabsTrigger value="body">Body</TabsTrigger>
                  <TabsTrigger value="headers">Headers</TabsTrigger>
                </TabsList>
                <TabsContent value="body">
                  <pre className="max-h-96 overflow-auto whitespace-pre-wrap break-all font-mono text-xs" data-testid="rest-body">
                    {typeof response.data === "string" ? response.data : responseJson(response)}
                  </pre>
                </TabsContent>
                <TabsContent value="headers">
                  <div className="font-mono text-xs" data-testid="rest-headers">
                    {Object.entries(response.headers).map(([name, value]) => (
                      <div key={name}>
                        <strong>{name}:</strong> {value}
                      </div>
                    ))}
                  </div>
                </TabsContent>
              </Tabs>
            </div>
          ) : (
            <p className="text-sm opacity-70">Configure your request and click &quot;Send&quot; to see the response</p>
          )}
        </Card>
      </div>
      <Card className="mt-4">
        <Heading level={3} className="mb-3">
          HTTP Methods &amp; Status Codes
        </Heading>
        <div className="grid grid-cols-1 gap-3 text-sm md:grid-cols-3">
          {METHOD_NOTES.map(([name, text]) => (
            <div key={name}>
              <strong>{name}</strong>
              <p className="opacity-80">{text}</p>
            </div>
          ))}
        </div>
      </Card>
    </PageContainer>
  );
}
