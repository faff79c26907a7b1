import { useEffect, useMemo, useState } from "react";
import { Button, Card, cx, GridLayout, Heading, Input, PageContainer, PageHeader } from "@/components";
import { CopyIcon } from "@/icons";
import { copyText } from "@/pages/copy";
import { DocumentBox } from "@/pages/DocumentBox";
import { invoke } from "@/platform";
import {
  displayedOutput,
  shownResult,
  errorText,
  evaluateJsonPath,
  EVALUATION_DELAY_MS,
  MODES,
  renderOutputs,
  SAMPLE_DOCUMENT,
  shouldEvaluate,
  type QueryMode,
} from "./rules/jq-playground";
import { usePersistentState } from "@/state/usePersistentState";

export default function JqPlayground() {
  const [mode, setMode] = usePersistentState<QueryMode>("jq-playground", "mode", "jq", { keep: "disk" });
  const [input, setInput] = usePersistentState("jq-playground", "input", SAMPLE_DOCUMENT, { keep: "disk" });
  const [query, setQuery] = usePersistentState("jq-playground", "query", MODES.jq.query, { keep: "disk" });
  const [output, setOutput] = useState("");
  const [error, setError] = useState("");
  // From an edit until its answer: the shown result belongs to the previous query or input.
  const [working, setWorking] = useState(false);
  const shown = useMemo(() => shownResult(error || displayedOutput(output)), [error, output]);

  useEffect(() => {
    if (!shouldEvaluate(input, query)) {
      setOutput("");
      setError("");
      setWorking(false);
      return;
    }
    setWorking(true);
    // A change within the delay starts the wait over; an answer for an older text is dropped.
    let current = true;
    const timer = setTimeout(() => {
      if (mode === "jsonpath") {
        const result = evaluateJsonPath(input, query);
        setOutput(result.kind === "ok" ? result.output : "");
        setError(result.kind === "error" ? result.message : "");
        setWorking(false);
        return;
      }
      invoke<string[]>("jq_eval", { program: query, input }).then(
        (texts) => {
          if (!current) return;
          setOutput(renderOutputs(texts));
          setError("");
          setWorking(false);
        },
        (failure: unknown) => {
          if (!current) return;
          setOutput("");
          setError(errorText(failure));
          setWorking(false);
        },
      );
    }, EVALUATION_DELAY_MS);
    return () => {
      current = false;
      clearTimeout(timer);
    };
  }, [input, query, mode]);

  const switchMode = (next: QueryMode) => {
    setMode(next);
    setQuery(MODES[next].query);
  };

  return (
    <PageContainer data-testid="jq-playground">
      <PageHeader title="jq Playground" description="Real jq (via libjq) and JSONPath queries against your JSON — live, offline" />
      <Card className="mb-4">
        <div className="flex items-center gap-3">
          <div className="flex gap-1" role="group" aria-label="Mode">
            {(Object.keys(MODES) as QueryMode[]).map((key) => (
              <button
                key={key}
                type="button"
                aria-pressed={mode === key}
                className={cx("rounded px-3 py-1 font-mono text-xs", mode === key ? "bg-cyan-500/15 text-cyan-600" : "hover:bg-cyan-500/10")}
                onClick={() => switchMode(key)}
              >
                {MODES[key].label}
              </button>
            ))}
          </div>
          <div className="flex-1">
          <Input
            fullWidth
            aria-label="Query"
            className="font-mono"
            spellCheck={false}
            placeholder={MODES[mode].placeholder}
            value={query}
            onChange={(e) => setQuery(e.target.value)}
          />
          </div>
        </div>
        <div className="mt-3 flex flex-wrap gap-2">
          {MODES[mode].examples.map((example) => (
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
          <DocumentBox
            label="Input JSON"
            rows={18}
            spellCheck={false}
            value={input}
            onChange={setInput}
            fileName="document.json"
            fileType={{ name: "JSON", extensions: ["json"] }}
          />
        </Card>
        <Card>
          <div className="flex items-center justify-between gap-2">
            <Heading level={3}>Output</Heading>
            {working ? (
              <span role="status" className="text-xs text-gray-500">
                Evaluating…
              </span>
            ) : null}
          </div>
          <pre
            data-testid="jq-output"
            aria-busy={working}
            className={cx("max-h-[448px] overflow-auto whitespace-pre-wrap font-mono text-sm", error && "text-red-500", working && "opacity-50")}
          >
            {shown.text}
          </pre>
          {shown.note ? (
            <div className="mt-2 flex items-center gap-2 text-xs text-gray-500">
              <span data-testid="jq-output-note">{shown.note}</span>
              <Button variant="secondary" size="small" icon={CopyIcon} onClick={() => void copyText(output)}>
                Copy Output
              </Button>
            </div>
          ) : null}
        </Card>
      </GridLayout>
    </PageContainer>
  );
}
