import { useState } from "react";
import { Button, Card, Checkbox, ErrorBox, GridLayout, Heading, InlineCode, PageContainer, PageHeader, Select, TextArea } from "@/components";
import { CopyIcon, DocumentIcon, ForwardArrowIcon, TrashIcon } from "@/icons";
import { copyText } from "@/pages/copy";
import {
  DEFAULT_OPTIONS,
  FLOW_LEVEL_OPTIONS,
  JSON_INDENT_OPTIONS,
  JSON_SAMPLE,
  jsonToYaml,
  YAML_INDENT_OPTIONS,
  YAML_SAMPLE,
  yamlToJson,
  type Conversion,
} from "./rules/yaml-converter";
import { textStats } from "./rules/yaml-validator";
import { usePersistentState } from "@/state/usePersistentState";

function OptionSelect({ label, value, options, onChange }: { label: string; value: number; options: { value: number; label: string }[]; onChange: (n: number) => void }) {
  return (
    <Select label={label} value={String(value)} onChange={(e) => onChange(Number(e.target.value))}>
      {options.map((option) => (
        <option key={option.value} value={option.value}>{option.label}</option>
      ))}
    </Select>
  );
}

export default function YamlConverter() {
  const [input, setInput] = usePersistentState("yaml-converter", "input", YAML_SAMPLE, { keep: "disk" });
  const [output, setOutput] = useState("");
  const [error, setError] = useState("");
  const [options, setOptions] = usePersistentState("yaml-converter", "options", DEFAULT_OPTIONS, { keep: "disk" });
  const set = (change: Partial<typeof DEFAULT_OPTIONS>) => setOptions((current) => ({ ...current, ...change }));

  const show = (conversion: Conversion) => {
    setOutput(conversion.kind === "ok" ? conversion.output : "");
    setError(conversion.kind === "error" ? conversion.message : "");
  };
  const load = (text: string) => {
    setInput(text);
    setOutput("");
    setError("");
  };
  const copy = () => copyText(output);

  return (
    <PageContainer data-testid="yaml-converter">
      <PageHeader title="YAML ⟷ JSON Converter" description="Convert between YAML and JSON formats with customizable options" />
      <Card title="Conversion Actions" className="mb-4">
        <div className="flex flex-wrap gap-3">
          <Button icon={ForwardArrowIcon} onClick={() => show(yamlToJson(input, options.jsonIndent))}>YAML → JSON</Button>
          <Button icon={ForwardArrowIcon} onClick={() => show(jsonToYaml(input, options))}>JSON → YAML</Button>
          <Button variant="secondary" icon={DocumentIcon} onClick={() => load(YAML_SAMPLE)}>Load YAML Sample</Button>
          <Button variant="secondary" icon={DocumentIcon} onClick={() => load(JSON_SAMPLE)}>Load JSON Sample</Button>
          <Button variant="secondary" icon={TrashIcon} onClick={() => load("")}>Clear</Button>
          <Button variant="secondary" icon={CopyIcon} disabled={output === ""} onClick={() => void copy()}>Copy Output</Button>
        </div>
        <Card title="Conversion Options" collapsible defaultCollapsed variant="outlined" className="mt-4">
          <div className="flex flex-wrap items-end gap-4">
            <OptionSelect label="JSON Indentation:" value={options.jsonIndent} options={JSON_INDENT_OPTIONS} onChange={(jsonIndent) => set({ jsonIndent })} />
            <OptionSelect label="YAML Indentation:" value={options.indent} options={YAML_INDENT_OPTIONS} onChange={(indent) => set({ indent })} />
            <OptionSelect label="YAML Flow Level:" value={options.flowLevel} options={FLOW_LEVEL_OPTIONS} onChange={(flowLevel) => set({ flowLevel })} />
            <Checkbox label="Sort YAML keys alphabetically" checked={options.sortKeys} onChange={(e) => set({ sortKeys: e.target.checked })} />
          </div>
        </Card>
        {error ? (
          <ErrorBox className="mt-3" role="alert">
            <strong>Error:</strong> {error}
          </ErrorBox>
        ) : null}
      </Card>
      <GridLayout>
        <Card>
          <div className="flex items-baseline justify-between">
            <Heading level={3}>Input</Heading>
            <span className="text-xs text-gray-500">{textStats(input)}</span>
          </div>
          <TextArea aria-label="Input" variant="code" size="small" rows={20} placeholder="Enter YAML or JSON here..." value={input} onChange={(e) => setInput(e.target.value)} />
        </Card>
        <Card>
          <div className="flex items-baseline justify-between">
            <Heading level={3}>Output</Heading>
            <span className="text-xs text-gray-500">{textStats(output)}</span>
          </div>
          <TextArea aria-label="Output" variant="code" size="small" rows={20} readOnly placeholder="Converted output will appear here..." value={output} />
        </Card>
      </GridLayout>
      <Card title="Format Reference" className="mt-6">
        <GridLayout>
          <div>
            <h4 className="mb-1 font-bold">YAML Features</h4>
            <ul className="list-disc pl-5 text-sm text-gray-600 dark:text-ink-dim">
              <li>Uses indentation to show structure</li>
              <li>No quotes needed for simple strings</li>
              <li>Lists use <InlineCode>-</InlineCode> prefix</li>
              <li>Comments start with <InlineCode>#</InlineCode></li>
              <li>Multi-line strings with <InlineCode>|</InlineCode> or <InlineCode>&gt;</InlineCode></li>
            </ul>
          </div>
          <div>
            <h4 className="mb-1 font-bold">JSON Features</h4>
            <ul className="list-disc pl-5 text-sm text-gray-600 dark:text-ink-dim">
              <li>All keys must be quoted</li>
              <li>No comments allowed</li>
              <li>Strict comma and brace syntax</li>
              <li>Arrays use <InlineCode>[]</InlineCode>, objects use <InlineCode>{"{}"}</InlineCode></li>
              <li>No trailing commas</li>
            </ul>
          </div>
        </GridLayout>
      </Card>
    </PageContainer>
  );
}
