import { useState, type ReactNode } from "react";
import { Badge, Button, Card, GridLayout, Heading, InlineCode, PageContainer, PageHeader, TextArea } from "@/components";
import { CheckIcon, CopyIcon, DocumentIcon, TrashIcon, WarningIcon } from "@/icons";
import { copyText } from "@/pages/copy";
import { InfoCard } from "@/pages/InfoCard";
import { NO_DATA, SAMPLE_YAML, shownData, textStats, validateYaml, type YamlValidation } from "./rules/yaml-validator";

const TIPS: [string, ReactNode][] = [
  ["Indentation", "Use spaces (not tabs) for indentation. Consistent spacing is crucial."],
  ["Lists", <>Use <InlineCode>-</InlineCode> for list items, or <InlineCode>[item1, item2]</InlineCode> for inline lists.</>],
  ["Key-Value Pairs", <>Use <InlineCode>key: value</InlineCode> format with a space after the colon.</>],
  ["Comments", <>Use <InlineCode>#</InlineCode> for comments. They can appear on their own line or after values.</>],
  ["Strings", "Quotes are optional for simple strings, required for strings with special characters."],
  ["Multi-line", <>Use <InlineCode>|</InlineCode> for literal blocks or <InlineCode>&gt;</InlineCode> for folded blocks.</>],
];

export default function YamlValidator() {
  const [text, setText] = useState(SAMPLE_YAML);
  const [result, setResult] = useState<YamlValidation>(() => validateYaml(SAMPLE_YAML));
  const json = shownData(result);

  const edit = (value: string) => {
    setText(value);
    setResult(validateYaml(value));
  };
  const clear = () => {
    setText("");
    setResult(NO_DATA);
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
          <Button icon="✓" onClick={() => setResult(validateYaml(text))}>Validate</Button>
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
            <span className="text-xs text-gray-500">{textStats(text)}</span>
          </div>
          <TextArea aria-label="YAML Input" variant="code" rows={15} placeholder="Enter your YAML here..." value={text} onChange={(e) => edit(e.target.value)} />
        </Card>
        <Card>
          <div className="flex items-baseline justify-between">
            <Heading level={3}>Validation Result</Heading>
            {json !== null ? <span className="text-xs text-green-600">JSON parsed successfully</span> : null}
          </div>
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
                {json}
              </pre>
            </>
          ) : (
            <p className="flex items-center gap-2 py-8 text-sm text-gray-500">
              <DocumentIcon size={16} /> Enter YAML content to see validation results
            </p>
          )}
        </Card>
      </GridLayout>
      <InfoCard title="YAML Syntax Reference" items={TIPS} columns={3} />
    </PageContainer>
  );
}
