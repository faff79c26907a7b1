import { useEffect, useState } from "react";
import { Badge, Button, Card, Checkbox, ErrorBox, Heading, InlineCode, Input, Label, PageContainer, PageHeader } from "@/components";
import { cx } from "@/components";
import { copyText } from "@/pages/copy";
import { openExternal } from "@/components";
import { invoke, listen } from "@/platform";
import { useEventsLost } from "@/state/useEventsLost";
import { booleanOr, loadAppSettings, saveAppSettings } from "@/state/settings";
import {
  bindTooltip,
  BODY_GONE_TEXT,
  displayBody,
  failureText,
  headerLines,
  isJsonBody,
  methodTone,
  portProblem,
  readPort,
  summarize,
  targetText,
  withArrival,
  type HttpRequest,
  type RequestSummary,
  type ServerStatus,
} from "./rules/webhook-server";

function initialPort(): number {
  try {
    return readPort(loadAppSettings().webhookServerPort);
  } catch (error) {
    console.error("Error loading webhook server port:", error);
    return readPort(undefined);
  }
}

function initialBindAll(): boolean {
  try {
    return booleanOr(loadAppSettings().webhookServerBindAllInterfaces, false);
  } catch (error) {
    console.error("Error loading webhook server bind setting:", error);
    return false;
  }
}

function timeOfDay(timestamp: string): string {
  return new Date(timestamp).toLocaleTimeString();
}

function dateAndTime(timestamp: string): string {
  return new Date(timestamp).toLocaleString();
}

function MethodBadge({ method }: { method: string }) {
  return (
    <Badge variant={methodTone(method)} size="sm">
      {method}
    </Badge>
  );
}

// The body of the request shown, fetched when it is selected: undefined while it comes, null when
// the server no longer keeps it.
function useRequestBody(request: RequestSummary): string | null | undefined {
  const [fetched, setFetched] = useState<{ id: string; body: string | null } | null>(null);
  useEffect(() => {
    if (request.body_size === 0) return;
    let current = true;
    invoke<string | null>("get_webhook_request_body", { id: request.id }).then(
      (body) => current && setFetched({ id: request.id, body }),
      (failure: unknown) => console.error("Failed to load request body:", failure),
    );
    return () => {
      current = false;
    };
  }, [request.id, request.body_size]);
  if (request.body_size === 0) return "";
  return fetched?.id === request.id ? fetched.body : undefined;
}

function RequestDetail({ request: summary }: { request: RequestSummary }) {
  const lines = headerLines(summary.headers);
  const size = summary.body_size;
  const body = useRequestBody(summary);
  const request = { content_type: summary.content_type, body: body ?? "" };
  return (
    <Card variant="outlined" className="mt-4" data-testid="webhook-detail">
      <div className="mb-3 flex items-center justify-between gap-2">
        <Heading level={4} className="flex items-center gap-2">
          <MethodBadge method={summary.method} />
          <InlineCode>{targetText(summary)}</InlineCode>
        </Heading>
        <span className="text-xs opacity-70">{dateAndTime(summary.timestamp)}</span>
      </div>
      <p className="text-sm">
        <strong>Remote Address:</strong> {summary.remote_addr ?? "Unknown"}
      </p>
      {summary.content_type !== null ? (
        <p className="text-sm">
          <strong>Content Type:</strong> {summary.content_type}
        </p>
      ) : null}
      <div className="mt-2 text-sm">
        <strong>Headers:</strong>
        {lines.length === 0 ? (
          <p className="opacity-70">No headers</p>
        ) : (
          <pre className="mt-1 max-h-48 overflow-auto whitespace-pre-wrap break-all font-mono text-xs" data-testid="webhook-headers">
            {lines.join("\n")}
          </pre>
        )}
      </div>
      <div className="mt-2 text-sm">
        <div className="flex items-center gap-2">
          <strong>Request Body ({size} bytes):</strong>
          {request.body !== "" && isJsonBody(request) ? (
            <Badge variant="info" size="sm">
              JSON
            </Badge>
          ) : null}
          {request.body !== "" ? (
            <Button size="small" variant="secondary" onClick={() => void copyText(request.body)}>
              Copy Body
            </Button>
          ) : null}
        </div>
        <pre className="mt-1 max-h-72 overflow-auto whitespace-pre-wrap break-all font-mono text-xs" data-testid="webhook-body">
          {body === undefined ? "" : body === null ? BODY_GONE_TEXT : displayBody(request)}
        </pre>
      </div>
    </Card>
  );
}

export default function WebhookServer() {
  const [status, setStatus] = useState<ServerStatus | null>(null);
  const [port, setPort] = useState(initialPort);
  const [bindAll, setBindAll] = useState(initialBindAll);
  const [starting, setStarting] = useState(false);
  const [requests, setRequests] = useState<RequestSummary[]>([]);
  const [selected, setSelected] = useState<RequestSummary | null>(null);
  const [error, setError] = useState("");

  const loadRequests = () => {
    invoke<HttpRequest[]>("get_webhook_requests").then(
      (records) => {
        const list = records.map(summarize);
        setRequests(list);
        // Read again after a loss of events, the request shown stays shown while the server keeps it.
        setSelected((shown) => list.find((request) => request.id === shown?.id) ?? list[0] ?? shown);
      },
      (failure: unknown) => console.error("Failed to load requests:", failure),
    );
  };

  useEffect(() => {
    invoke<ServerStatus | null>("get_server_status").then(
      (answer) => setStatus(answer),
      (failure: unknown) => console.error("Failed to get server status:", failure),
    );
    loadRequests();
    let stop: (() => void) | null = null;
    let gone = false;
    void listen<RequestSummary>("webhook-request", (request) => {
      setRequests((list) => withArrival(list, request));
      setSelected(request);
    }).then((unlisten) => {
      if (gone) unlisten();
      else stop = unlisten;
    });
    return () => {
      gone = true;
      stop?.();
    };
  }, []);
  useEventsLost(["webhook-request"], loadRequests);

  const changePort = (text: string) => {
    const next = readPort(text);
    setPort(next);
    try {
      saveAppSettings({ webhookServerPort: next });
    } catch (failure) {
      console.error("Error saving webhook server port:", failure);
    }
  };

  const changeBindAll = (next: boolean) => {
    setBindAll(next);
    try {
      saveAppSettings({ webhookServerBindAllInterfaces: next });
    } catch (failure) {
      console.error("Error saving webhook server bind setting:", failure);
    }
  };

  const start = async () => {
    setError("");
    const problem = portProblem(port);
    if (problem) {
      setError(`Failed to start server: ${problem}`);
      return;
    }
    setStarting(true);
    try {
      setStatus(await invoke<ServerStatus>("start_http_server", { port, bindAllInterfaces: bindAll }));
    } catch (failure) {
      setError(`Failed to start server: ${failureText(failure)}`);
    } finally {
      setStarting(false);
    }
  };

  const stop = async () => {
    try {
      await invoke("stop_http_server");
      setStatus(null);
      setRequests([]);
      setSelected(null);
    } catch (failure) {
      setError(`Failed to stop server: ${failureText(failure)}`);
    }
  };

  const clear = async () => {
    try {
      await invoke("clear_webhook_requests");
      setRequests([]);
      setSelected(null);
    } catch (failure) {
      setError(`Failed to clear requests: ${failureText(failure)}`);
    }
  };

  const running = status?.running === true;

  return (
    <PageContainer data-testid="webhook-server">
      <PageHeader
        title="Webhook Server"
        description="Local HTTP server for testing webhooks and API calls with real-time request inspection"
      />
      <Card className="mb-4">
        <Heading level={3} className="mb-3">
          HTTP Server Control
        </Heading>
        <div className="flex flex-wrap items-end gap-4">
          <div>
            <Label htmlFor="webhook-server-port">Server Port:</Label>
            <Input
              id="webhook-server-port"
              type="number"
              min={1024}
              max={65535}
              value={port}
              disabled={running}
              onChange={(event) => changePort(event.target.value)}
            />
          </div>
          <Checkbox
            id="bind-all-interfaces"
            label="Listen on all interfaces (0.0.0.0)"
            title={bindTooltip(bindAll)}
            checked={bindAll}
            disabled={running}
            onChange={(event) => changeBindAll(event.target.checked)}
          />
          {running ? (
            <Button size="large" variant="danger" onClick={() => void stop()}>
              Stop Server
            </Button>
          ) : (
            <Button size="large" variant="primary" icon="▶" loading={starting} disabled={starting} onClick={() => void start()}>
              {starting ? "Starting..." : "Start Server"}
            </Button>
          )}
        </div>
        {status !== null ? (
          <div className="mt-4 rounded border border-green-500/50 bg-green-500/10 p-3 text-sm" data-testid="webhook-running">
            <Heading level={4}>🟢 Server Running</Heading>
            <p>
              <strong>URL:</strong> {status.url}
            </p>
            <p>
              <strong>Port:</strong> {status.port}
            </p>
            <p>
              <strong>Requests Received:</strong> {requests.length}
            </p>
            <div className="mt-2 flex gap-2">
              <Button size="small" variant="secondary" onClick={() => void copyText(status.url)}>
                Copy URL
              </Button>
              <Button size="small" variant="secondary" onClick={() => void openExternal(status.url)}>
                Open in Browser
              </Button>
            </div>
          </div>
        ) : null}
        {error ? <ErrorBox className="mt-3">{error}</ErrorBox> : null}
      </Card>

      {status !== null ? (
        <Card className="mb-4">
          <div className="mb-3 flex items-center justify-between">
            <Heading level={3}>Incoming Requests</Heading>
            <div className="flex gap-2">
              <Button size="small" variant="secondary" onClick={loadRequests}>
                Refresh
              </Button>
              <Button size="small" variant="secondary" onClick={() => void clear()}>
                Clear All
              </Button>
            </div>
          </div>
          {requests.length === 0 ? (
            <div className="text-sm opacity-80">
              <p>No requests received yet.</p>
              <p>
                Send requests to <InlineCode>{status.url}</InlineCode> to see them here.
              </p>
            </div>
          ) : (
            <table className="w-full table-fixed text-left text-sm" data-testid="webhook-table">
              <thead>
                <tr>
                  <th className="w-24">Method</th>
                  <th>URL</th>
                  <th className="w-40">Remote Address</th>
                  <th className="w-28">Time</th>
                  <th className="w-28">Size</th>
                </tr>
              </thead>
              <tbody>
                {requests.map((request) => {
                  const target = targetText(request);
                  const isSelected = selected?.id === request.id;
                  return (
                    <tr
                      key={request.id}
                      aria-selected={isSelected}
                      onClick={() => setSelected(request)}
                      className={cx("cursor-pointer border-l-4", isSelected ? "border-cyan-500 bg-cyan-500/10" : "border-transparent")}
                    >
                      <td>
                        <MethodBadge method={request.method} />
                      </td>
                      <td className="truncate font-mono" title={target}>
                        {target}
                      </td>
                      <td>{request.remote_addr ?? "Unknown"}</td>
                      <td>{timeOfDay(request.timestamp)}</td>
                      <td>{request.body_size} bytes</td>
                    </tr>
                  );
                })}
              </tbody>
            </table>
          )}
          {selected !== null ? <RequestDetail request={selected} /> : null}
        </Card>
      ) : null}

      <Card>
        <Heading level={3} className="mb-2">
          About Webhook Server
        </Heading>
        <p className="mb-3 text-sm">
          The Webhook Server creates a local HTTP endpoint that captures and displays all incoming requests in real-time.
          Perfect for testing webhooks, API integrations, and debugging HTTP traffic.
        </p>
        <div className="grid grid-cols-1 gap-4 text-sm md:grid-cols-2">
          <div>
            <strong>Features:</strong>
            <ul>
              <li>• Real-time request monitoring</li>
              <li>• JSON prettification</li>
              <li>• Full header inspection</li>
              <li>• Request body analysis</li>
              <li>• Packet-inspector style request list</li>
              <li>• Copy/export functionality</li>
            </ul>
          </div>
          <div>
            <strong>Use Cases:</strong>
            <ul>
              <li>• Webhook development &amp; testing</li>
              <li>• API integration debugging</li>
              <li>• HTTP traffic analysis</li>
              <li>• Third-party service testing</li>
              <li>• Request/response validation</li>
              <li>• Local development workflows</li>
            </ul>
          </div>
        </div>
      </Card>
    </PageContainer>
  );
}
