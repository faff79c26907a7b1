import { useEffect, useState } from "react";
import { InfoCard } from "@/pages/InfoCard";
import { Badge, Button, Card, GridLayout, InlineCode, Input, PageContainer, PageHeader, Select, cx } from "@/components";
import {
  COMMON_RANGES,
  COMMON_VERSIONS,
  bumpVersion,
  compareVersions,
  parseVersion,
  testRange,
  type BumpKind,
  type Comparison,
  type RangeResult,
} from "./rules/semver-calculator";
import { usePersistentState } from "@/state/usePersistentState";

const signs = { equal: ["=", "bg-gray-500"], greater: [">", "bg-green-500"], less: ["<", "bg-red-500"] } as const;
const RULES: [string, string][] = [
  ["MAJOR (X.y.z)", "Increment when you make incompatible API changes. Breaking changes that require user action."],
  ["MINOR (x.Y.z)", "Increment when you add functionality in a backwards compatible manner. New features."],
  ["PATCH (x.y.Z)", "Increment when you make backwards compatible bug fixes. No new features or breaking changes."],
  ["PRE-RELEASE", "Alpha, beta, or release candidate versions (1.0.0-alpha.1). Lower priority than normal versions."],
  ["CARET (^)", "Compatible within same major version (^1.2.3 allows >=1.2.3 but <2.0.0)."],
  ["TILDE (~)", "Compatible within same minor version (~1.2.3 allows >=1.2.3 but <1.3.0)."],
];

function Validity({ text }: { text: string }) {
  return parseVersion(text).isValid ? <Badge size="sm" variant="success">✓ Valid</Badge> : <Badge size="sm" variant="error">✗ Invalid</Badge>;
}

export default function SemverCalculator() {
  const [v1, setV1] = usePersistentState("semver-calculator", "v1", "1.0.0", { keep: "disk" });
  const [v2, setV2] = usePersistentState("semver-calculator", "v2", "1.1.0", { keep: "disk" });
  const [range, setRange] = usePersistentState("semver-calculator", "range", "^1.0.0", { keep: "disk" });
  const [test, setTest] = usePersistentState("semver-calculator", "test", "1.0.5", { keep: "disk" });
  const [identifier, setIdentifier] = usePersistentState("semver-calculator", "identifier", "alpha", { keep: "disk" });
  const [comparison, setComparison] = useState<Comparison | null>(null);
  const [rangeResult, setRangeResult] = useState<RangeResult | null>(null);

  // An emptied field keeps the last result on display, so results are kept as state.
  useEffect(() => {
    if (v1 && v2) setComparison(compareVersions(v1, v2));
    if (range && test) setRangeResult(testRange(test, range));
  }, [v1, v2, range, test]);

  const bump = (kind: BumpKind) => bumpVersion(v1, kind, identifier);
  const bumpButton = (kind: BumpKind, label: string, tone: string) => (
    <Button fullWidth className={tone} onClick={() => setV1(bump(kind))}>
      {label} ({bump(kind)})
    </Button>
  );

  return (
    <PageContainer data-testid="semver-calculator">
      <PageHeader title="Semantic Version Calculator" description="Semantic version operations, comparisons, and range validation" />
      <GridLayout columns={3}>
        <Card title="Version Comparison">
          <Input label="Version 1:" className="font-mono" placeholder="e.g., 1.0.0" value={v1} onChange={(e) => setV1(e.target.value)} />
          <Validity text={v1} />
          <Input label="Version 2:" className="font-mono" placeholder="e.g., 1.1.0" value={v2} onChange={(e) => setV2(e.target.value)} />
          <Validity text={v2} />
          {comparison ? (
            <div data-testid="semver-comparison" className="mt-3 flex items-center gap-2 text-sm">
              <span className={cx("flex h-8 w-8 items-center justify-center rounded-sm font-bold text-white", signs[comparison.result][1])}>{signs[comparison.result][0]}</span>
              <span>{comparison.message}</span>
            </div>
          ) : null}
        </Card>
        <Card title="Version Bumping">
          <p className="mb-3 text-sm">
            Current: <InlineCode copyable>{v1}</InlineCode>
          </p>
          <div className="flex flex-col gap-2">
            {bumpButton("major", "Major", "!bg-red-500")}
            {bumpButton("minor", "Minor", "")}
            {bumpButton("patch", "Patch", "!bg-green-600")}
            <div className="flex gap-2">
              <Select aria-label="Pre-release identifier" value={identifier} onChange={(e) => setIdentifier(e.target.value)}>
                <option value="alpha">Alpha</option>
                <option value="beta">Beta</option>
                <option value="rc">RC</option>
              </Select>
              {bumpButton("pre-release", "Pre-release", "!bg-gray-500")}
            </div>
          </div>
        </Card>
        <Card title="Range Validation">
          <Input label="Version Range:" className="font-mono" placeholder="e.g., ^1.0.0, ~1.2.3, >=1.0.0" value={range} onChange={(e) => setRange(e.target.value)} />
          <Input label="Test Version:" className="font-mono" placeholder="e.g., 1.0.5" value={test} onChange={(e) => setTest(e.target.value)} />
          {rangeResult ? (
            <div data-testid="semver-range" className={cx("mt-3 rounded-md p-2 text-sm text-white", rangeResult.matches ? "bg-green-600" : "bg-red-500")}>
              {rangeResult.matches ? "✓ " : "✗ "}
              {rangeResult.message}
            </div>
          ) : null}
        </Card>
      </GridLayout>
      <GridLayout className="mt-6">
        <Card title="Common Versions">
          {COMMON_VERSIONS.map(([name, version]) => (
            <div key={name} className="flex items-center justify-between py-1 text-sm">
              <span>{name}</span>
              <InlineCode>{version}</InlineCode>
              <Button size="small" variant="secondary" onClick={() => setV1(version)}>Use</Button>
            </div>
          ))}
        </Card>
        <Card title="Common Ranges">
          {COMMON_RANGES.map(([name, value, description]) => (
            <div key={name} className="py-1 text-sm">
              <div className="flex items-center justify-between">
                <span>{name}</span>
                <InlineCode>{value}</InlineCode>
                <Button size="small" variant="secondary" onClick={() => setRange(value)}>Use</Button>
              </div>
              <p className="text-xs text-gray-500">{description}</p>
            </div>
          ))}
        </Card>
      </GridLayout>
      <InfoCard title="Semantic Versioning Rules" items={RULES} columns={3} />
    </PageContainer>
  );
}
