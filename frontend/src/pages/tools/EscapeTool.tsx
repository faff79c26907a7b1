import { useState } from "react";
import { Button, Card, PageContainer, PageHeader, TextArea, cx } from "@/components";
import { useCopyFlash } from "@/pages/copy";
import { MODES, escapeText, unescapeText, type Converted, type EscapeMode } from "./rules/escape-tool";
import { usePersistentState } from "@/state/usePersistentState";

export default function EscapeTool() {
  const [mode, setMode] = usePersistentState<EscapeMode>("escape-tool", "mode", "html", { keep: "disk" });
  const [input, setInput] = usePersistentState("escape-tool", "input", "", { keep: "disk" });
  const [output, setOutput] = useState("");
  const [error, setError] = useState("");
  const [copied, copy] = useCopyFlash<"output">();

  const apply = (result: Converted) => {
    setError(result.ok ? "" : result.error);
    setOutput(result.ok ? result.value : "");
  };
  const choose = (key: EscapeMode) => {
    setMode(key);
    setOutput("");
    setError("");
  };

  return (
    <PageContainer data-testid="escape-tool">
      <PageHeader title="Escape / Unescape" description="HTML entities, JSON strings, backslash sequences, shell quoting and unicode escapes" />
      <Card>
        <div className="mb-2 flex flex-wrap gap-2">
          {MODES.map((m) => (
            <Button key={m.key} size="small" variant={m.key === mode ? "primary" : "secondary"} aria-pressed={m.key === mode} onClick={() => choose(m.key)}>
              {m.label}
            </Button>
          ))}
        </div>
        <p className="mb-3 font-mono text-xs text-gray-600 dark:text-ink-dim">{MODES.find((m) => m.key === mode)!.hint}</p>
        <TextArea rows={6} placeholder="Input" spellCheck={false} value={input} onChange={(e) => setInput(e.target.value)} aria-label="Input" />
        <div className="my-3 flex flex-wrap items-center gap-2">
          <Button onClick={() => apply(escapeText(mode, input))}>Escape ↓</Button>
          <Button variant="secondary" onClick={() => apply(unescapeText(mode, input))}>
            Unescape ↓
          </Button>
          <Button
            variant="secondary"
            disabled={!output}
            onClick={() => {
              setInput(output);
              setOutput("");
            }}
          >
            Use output as input
          </Button>
          {error ? (
            <span role="alert" className="text-sm text-red-500">
              {error}
            </span>
          ) : null}
        </div>
        <TextArea rows={6} placeholder="Output" readOnly value={output} aria-label="Output" />
        <Button className={cx("mt-3")} variant="secondary" size="small" disabled={!output} onClick={() => copy("output", output)}>
          {copied ? "Copied" : "Copy output"}
        </Button>
      </Card>
    </PageContainer>
  );
}
