import { useEffect, useRef, useState } from "react";
import { Badge, Button, Card, cx, PageContainer, PageHeader, TextArea } from "@/components";
import { CopyIcon, SpinnerIcon, TrashIcon } from "@/icons";
import { copyText } from "@/pages/copy";
import { InfoCard } from "@/pages/InfoCard";
import {
  contentStats,
  countFindings,
  EXAMPLES,
  INITIAL_DOCKERFILE,
  SEVERITY_LABEL,
  VALIDATION_DELAY_MS,
  validateDockerfile,
  type Finding,
} from "./rules/dockerfile-validator";
import { usePersistentState } from "@/state/usePersistentState";

const BORDER = { error: "border-l-red-500", warning: "border-l-yellow-500", info: "border-l-blue-500" } as const;

const TIPS: [string, string][] = [
  ["🏗️ Multi-stage Builds", "Use multi-stage builds to reduce final image size by separating build and runtime environments."],
  ["🔒 Security", "Run as non-root user, keep base images updated, and avoid storing secrets in images."],
  ["📦 Layer Caching", "Order instructions by frequency of change. Copy dependency files before source code."],
  ["🎯 Specific Tags", "Use specific version tags instead of 'latest' for reproducible builds."],
  ["🏥 Health Checks", "Include HEALTHCHECK instructions to monitor container health in production."],
  ["📝 Documentation", "Use LABEL instructions to document maintainer, version, and description."],
];

function FindingRow({ finding }: { finding: Finding }) {
  const { label, icon } = SEVERITY_LABEL[finding.type];
  return (
    <li data-testid="finding" className={cx("rounded-md border border-l-4 border-gray-400/40 p-3", BORDER[finding.type])}>
      <div className="flex flex-wrap items-center gap-2 text-sm">
        <span aria-hidden="true">{icon}</span>
        <strong>{label}</strong>
        {finding.line !== undefined ? <Badge variant="neutral">Line {finding.line}</Badge> : null}
        <Badge variant="info">{finding.rule}</Badge>
      </div>
      <p className="mt-1 text-sm">{finding.message}</p>
    </li>
  );
}

export default function DockerfileValidator() {
  const [content, setContent] = usePersistentState("dockerfile-validator", "content", INITIAL_DOCKERFILE, { keep: "disk" });
  const [findings, setFindings] = useState<Finding[]>([]);
  const [busy, setBusy] = useState(false);
  const timer = useRef<ReturnType<typeof setTimeout> | undefined>(undefined);
  useEffect(() => () => clearTimeout(timer.current), []);

  const validate = () => {
    setBusy(true);
    const found = validateDockerfile(content);
    clearTimeout(timer.current);
    timer.current = setTimeout(() => {
      setFindings(found);
      setBusy(false);
    }, VALIDATION_DELAY_MS);
  };
  // A check still waiting to show its findings is dropped with them.
  const replace = (text: string) => {
    clearTimeout(timer.current);
    setBusy(false);
    setContent(text);
    setFindings([]);
  };
  const copy = () => copyText(content);
  const counts = countFindings(findings);

  return (
    <PageContainer data-testid="dockerfile-validator">
      <PageHeader title="Dockerfile Validator" description="Validate and optimize Dockerfiles with best practices and security recommendations" />
      <Card title="Validation Controls" className="mb-4">
        <div className="flex flex-wrap gap-3">
          {EXAMPLES.map((example) => (
            <Button key={example.label} variant="secondary" onClick={() => replace(example.content)}>
              {example.label}
            </Button>
          ))}
          <Button disabled={busy} onClick={validate}>{busy ? "Validating..." : "Validate"}</Button>
          <Button variant="secondary" icon={TrashIcon} onClick={() => replace("")}>Clear</Button>
        </div>
      </Card>
      <Card className="mb-4">
        <div className="mb-2 flex items-center justify-between gap-3">
          <h3 className="font-bold">Dockerfile Content</h3>
          {content !== "" ? (
            <div className="flex items-center gap-3 text-xs text-gray-500">
              <span>{contentStats(content)}</span>
              <Button variant="secondary" size="small" icon={CopyIcon} title="Copy Dockerfile" onClick={() => void copy()}>Copy</Button>
            </div>
          ) : null}
        </div>
        <TextArea
          aria-label="Dockerfile Content"
          variant="code"
          rows={20}
          spellCheck={false}
          placeholder="Paste your Dockerfile content here..."
          value={content}
          onChange={(e) => setContent(e.target.value)}
        />
      </Card>
      <Card>
        <div className="mb-3 flex flex-wrap items-center gap-2">
          <h3 className="mr-2 font-bold">Validation Results</h3>
          {counts.errors > 0 ? <Badge variant="error">{counts.errors} errors</Badge> : null}
          {counts.warnings > 0 ? <Badge variant="warning">{counts.warnings} warnings</Badge> : null}
          {counts.suggestions > 0 ? <Badge variant="info">{counts.suggestions} suggestions</Badge> : null}
        </div>
        {busy ? (
          <p className="flex items-center gap-2 text-sm"><SpinnerIcon size={14} /> Validating Dockerfile...</p>
        ) : findings.length === 0 ? (
          <p className="text-sm text-gray-500">Click "Validate" to check your Dockerfile</p>
        ) : (
          <ul className="flex flex-col gap-2">
            {findings.map((finding, index) => (
              <FindingRow key={index} finding={finding} />
            ))}
          </ul>
        )}
      </Card>
      <InfoCard title="Dockerfile Best Practices" items={TIPS} columns={3} />
    </PageContainer>
  );
}
