import { useState } from "react";
import { Badge, Button, Card, CodeBlock, ErrorBox, Heading, Input, PageContainer, PageHeader, StatItem, cx } from "@/components";
import { SearchIcon } from "@/icons";
import { copyText } from "@/pages/copy";
import { invoke } from "@/platform";
import {
  STATUS_ICONS,
  analyze,
  copiedHeaders,
  failureText,
  rawHeaderLines,
  targetUrl,
  type Analysis,
  type HeadersResponse,
  type Severity,
} from "./rules/security-headers";
import { usePersistentState } from "@/state/usePersistentState";

const QUICK_TESTS = ["google.com", "github.com", "stackoverflow.com", "mozilla.org", "cloudflare.com"].map((host) => ({
  host: "www." + host,
  url: `https://www.${host}`,
}));

const severityBadge: Record<Severity, "error" | "warning" | "info"> = { high: "error", medium: "warning", low: "info", info: "info" };

function gradeColour(grade: string): string {
  if (grade === "A+" || grade === "A") return "bg-green-600";
  if (grade === "B") return "bg-blue-600";
  if (grade === "C") return "bg-yellow-500";
  if (grade === "D") return "bg-orange-500";
  return "bg-red-600";
}

const REFERENCE = [
  ["🔒 HSTS", "Strict-Transport-Security header enforces HTTPS connections and protects against protocol downgrade attacks."],
  ["🛡️ CSP", "Content-Security-Policy prevents XSS attacks by controlling which resources can be loaded."],
  ["🚫 X-Frame-Options", "Prevents clickjacking by controlling whether the page can be embedded in frames."],
  ["📋 MIME Sniffing", "X-Content-Type-Options prevents browsers from MIME-sniffing responses."],
  ["🔗 Referrer Policy", "Controls how much referrer information is sent with requests."],
  ["⚙️ Permissions Policy", "Controls which browser features and APIs can be used by the page."],
] as const;

export default function SecurityHeaders() {
  const [url, setUrl] = usePersistentState("security-headers", "url", "https://example.com", { keep: "session" });
  const [result, setResult] = useState<Analysis | null>(null);
  const [loading, setLoading] = useState(false);
  const [error, setError] = useState("");

  const run = async () => {
    setError("");
    setResult(null);
    setLoading(true);
    try {
      const target = targetUrl(url);
      if ("error" in target) {
        setError(target.error);
        return;
      }
      const response = await invoke<HeadersResponse>("fetch_headers", { url: target.url });
      setResult(analyze(response));
    } catch (failure) {
      setError(failureText(failure, "Failed to analyze headers"));
    } finally {
      setLoading(false);
    }
  };

  return (
    <PageContainer data-testid="security-headers">
      <PageHeader title="Security Headers Checker" description="Analyze HTTP security headers and get recommendations for improving web security" />
      <Card className="mb-4">
        <Heading level={3} className="mb-3">
          URL Analysis
        </Heading>
        <div className="flex items-end gap-2">
          <div className="flex-1">
            <Input
              label="Website URL"
              fullWidth
              placeholder="https://example.com"
              value={url}
              onChange={(e) => setUrl(e.target.value)}
              onKeyDown={(e) => {
                if (e.key === "Enter") void run();
              }}
            />
          </div>
          <Button icon={SearchIcon} loading={loading} onClick={() => void run()}>
            Analyze Headers
          </Button>
        </div>
        <div className="mt-3 flex flex-wrap items-center gap-2 text-sm">
          <span>Quick Test:</span>
          {QUICK_TESTS.map((test) => (
            <Button key={test.host} size="small" variant="secondary" onClick={() => setUrl(test.url)}>
              {test.host}
            </Button>
          ))}
        </div>
      </Card>
      {error ? <ErrorBox className="mb-4">{error}</ErrorBox> : null}
      {result ? (
        <div className="mb-4" data-testid="security-result">
          <div className="mb-3 flex items-center justify-between gap-3">
            <Heading level={3}>Security Analysis for {result.url}</Heading>
            <div className="flex items-center gap-2">
              <span className={cx("rounded px-3 py-1 text-xl font-bold text-white", gradeColour(result.grade))} data-testid="security-grade">
                {result.grade}
              </span>
              <span data-testid="security-score">{result.score}/100</span>
            </div>
          </div>
          <div className="mb-4 grid grid-cols-3 gap-3">
            <StatItem value={result.present} label="Headers Present" color="green" />
            <StatItem value={result.missing} label="Headers Missing" color="red" />
            <StatItem value={result.warnings} label="Warnings" color="yellow" />
          </div>
          <Heading level={4} className="mb-2">
            Header Analysis
          </Heading>
          {result.rated.map((header) => (
            <Card key={header.name} variant="outlined" className="mb-2" data-testid={`rated-${header.name}`}>
              <div className="flex items-center gap-2">
                <span aria-label={header.status}>{STATUS_ICONS[header.status]}</span>
                <strong>{header.name}</strong>
                <Badge size="sm" variant={severityBadge[header.severity]}>
                  {header.severity.toUpperCase()}
                </Badge>
              </div>
              {header.value !== undefined ? <CodeBlock copyable>{header.value}</CodeBlock> : null}
              <p className="text-sm opacity-80">{header.description}</p>
              <p className="text-sm">
                <strong>Recommendation:</strong> {header.recommendation}
              </p>
            </Card>
          ))}
          <Card className="mt-4">
            <div className="mb-2 flex items-center justify-between">
              <Heading level={4}>Raw Headers</Heading>
              <Button size="small" variant="secondary" onClick={() => void copyText(copiedHeaders(result.headers))}>
                Copy All Headers
              </Button>
            </div>
            <pre className="max-h-80 overflow-auto whitespace-pre-wrap break-all font-mono text-xs">{rawHeaderLines(result.headers)}</pre>
          </Card>
        </div>
      ) : null}
      <Card>
        <Heading level={3} className="mb-3">
          Security Headers Reference
        </Heading>
        <div className="grid grid-cols-1 gap-3 text-sm md:grid-cols-2">
          {REFERENCE.map(([title, text]) => (
            <div key={title}>
              <strong>{title}</strong>
              <p className="opacity-80">{text}</p>
            </div>
          ))}
        </div>
      </Card>
    </PageContainer>
  );
}
