import { useEffect, useState } from "react";
import { Card, GridLayout, Heading, Input, PageContainer, PageHeader, TextArea } from "@/components";
import { invoke } from "@/platform";
import {
  DEFAULT_QUERY,
  displayedOutput,
  errorText,
  EVALUATION_DELAY_MS,
  JQ_EXAMPLES,
  QUERY_PLACEHOLDER,
  renderOutputs,
  SAMPLE_DOCUMENT,
  shouldEvaluate,
} from "./rules/jq-playground";

export default function JqPlayground() {
  const [input, setInput] = useState(SAMPLE_DOCUMENT);
  const [query, setQuery] = useState(DEFAULT_QUERY);
  const [output, setOutput] = useState("");
  const [error, setError] = useState("");

  useEffect(() => {
    if (!shouldEvaluate(input, query)) {
      setOutput("");
      setError("");
      return;
    }
    // A change within the delay starts the wait over; an answer for an older text is dropped.
    let current = true;
    const timer = setTimeout(() => {
      invoke<string[]>("jq_eval", { program: query, input }).then(
        (texts) => {
          if (!current) return;
          setOutput(renderOutputs(texts));
          setError("");
        },
        (failure: unknown) => {
          if (!current) return;
          setOutput("");
          setError(errorText(failure));
        },
      );
    }, EVALUATION_DELAY_MS);
    return () => {
      current = false;
      clearTimeout(timer);
    };
  }, [input, query]);

  return (
    <PageContainer>
      <PageHeader title="jq Playground" description="Real jq (via libjq) queries against your JSON — live, offline" />
      <Card className="mb-4">
        <div className="flex items-center gap-3">
          <span className="rounded bg-cyan-500/15 px-3 py-1 font-mono text-xs text-cyan-600">jq</span>
          <div className="flex-1">
          <Input
            fullWidth
            aria-label="Query"
            className="font-mono"
            spellCheck={false}
            placeholder={QUERY_PLACEHOLDER}
            value={query}
            onChange={(e) => setQuery(e.target.value)}
          />
          </div>
        </div>
        <div className="mt-3 flex flex-wrap gap-2">
          {JQ_EXAMPLES.map((example) => (
            <button
              key={example}
              type="button"
              className="rounded border border-gray-500/40 px-2 py-0.5 font-mono text-xs hover:bg-cyan-500/10"
              onClick={() => setQuery(example)}
            >
              {example}
            </button>
          ))}
        </div>
      </Card>
      <GridLayout>
        <Card>
          <Heading level={3}>Input JSON</Heading>
          <TextArea aria-label="Input JSON" variant="code" rows={18} spellCheck={false} value={input} onChange={(e) => setInput(e.target.value)} />
        </Card>
        <Card>
          <Heading level={3}>Output</Heading>
          <pre data-testid="jq-output" className={`max-h-[448px] overflow-auto whitespace-pre-wrap font-mono text-sm ${error ? "text-red-500" : ""}`}>
            {error || displayedOutput(output)}
          </pre>
        </Card>
      </GridLayout>
    </PageContainer>
  );
}
