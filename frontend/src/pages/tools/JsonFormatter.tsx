import { useState } from "react";
import { Button, Card, ErrorBox, GridLayout, Heading, PageContainer, PageHeader, Select, TextArea } from "@/components";
import { CopyIcon, TrashIcon } from "@/icons";
import { clipboard } from "@/platform";
import { usePrefill } from "@/providers/clipboardDetection";
import { formatJson, INDENT_OPTIONS, inputStats, outputStats } from "./rules/json-formatter";

export default function JsonFormatter() {
  const prefill = usePrefill("json-formatter");
  const [input, setInput] = useState(() => prefill ?? "");
  const [output, setOutput] = useState("");
  const [error, setError] = useState("");
  const [indent, setIndent] = useState(2);

  const apply = (spaces: number) => {
    setError("");
    const result = formatJson(input, spaces);
    if (result.kind === "ok") setOutput(result.output);
    else setOutput("");
    if (result.kind === "error") setError(result.message);
  };
  const clear = () => {
    setInput("");
    setOutput("");
    setError("");
  };
  const copy = async () => {
    try {
      await clipboard.writeText(output);
    } catch (failure) {
      console.error("Failed to copy to clipboard:", failure);
    }
  };

  return (
    <PageContainer>
      <PageHeader title="JSON Pretty Printer" description="Format, validate, and beautify JSON data with customizable indentation" />
      <Card className="mb-4">
        <Heading level={3}>Settings &amp; Actions</Heading>
        <div className="flex flex-wrap items-end gap-3">
          <Select label="Indent Size:" value={String(indent)} onChange={(e) => setIndent(Number(e.target.value))}>
            {INDENT_OPTIONS.map((option) => (
              <option key={option.value} value={option.value}>
                {option.label}
              </option>
            ))}
          </Select>
          <Button onClick={() => apply(indent)}>Format</Button>
          <Button variant="secondary" onClick={() => apply(0)}>
            Minify
          </Button>
          <Button variant="secondary" icon={TrashIcon} onClick={clear}>
            Clear
          </Button>
          <Button variant="secondary" icon={CopyIcon} disabled={output === ""} onClick={() => void copy()}>
            Copy Output
          </Button>
        </div>
        {error ? (
          <ErrorBox className="mt-3" role="alert">
            {error}
          </ErrorBox>
        ) : null}
      </Card>
      <GridLayout>
        <Card>
          <div className="flex items-baseline justify-between">
            <Heading level={3}>Input JSON</Heading>
            <span className="text-xs text-gray-500">{inputStats(input)}</span>
          </div>
          <TextArea
            aria-label="Input JSON"
            variant="code"
            rows={15}
            placeholder="Paste your JSON here..."
            value={input}
            onChange={(e) => setInput(e.target.value)}
          />
        </Card>
        <Card>
          <div className="flex items-baseline justify-between">
            <Heading level={3}>Formatted Output</Heading>
            <span className="text-xs text-gray-500">{outputStats(output)}</span>
          </div>
          <TextArea
            aria-label="Formatted Output"
            variant="code"
            rows={15}
            readOnly
            placeholder="Formatted JSON will appear here..."
            value={output}
          />
        </Card>
      </GridLayout>
    </PageContainer>
  );
}
