import { useMemo } from "react";
import { Badge, Button, Card, CodeBlock, GridLayout, InlineCode, Label, PageContainer, PageHeader, TextArea, cx } from "@/components";
import { CopyIcon } from "@/icons";
import { copyText } from "@/pages/copy";
import { COMMON_PATTERNS, INITIAL_TEXT, copyAllText, highlightPieces, runRegex, statusText } from "./rules/regex-tester";
import { usePersistentState } from "@/state/usePersistentState";

const markColours = [
  "bg-yellow-200 text-yellow-900 border-yellow-500 dark:bg-yellow-900 dark:text-yellow-100",
  "bg-green-200 text-green-900 border-green-500 dark:bg-green-900 dark:text-green-100",
  "bg-blue-200 text-blue-900 border-blue-500 dark:bg-blue-900 dark:text-blue-100",
  "bg-red-200 text-red-900 border-red-500 dark:bg-red-900 dark:text-red-100",
];
const listBorders = ["border-l-yellow-500", "border-l-green-500", "border-l-blue-500", "border-l-red-500"];
const FLAG_HELP: [string, string][] = [
  ["g", " - Global (find all matches)"],
  ["i", " - Case insensitive"],
  ["m", " - Multiline"],
  ["s", " - Dot matches newlines"],
];

export default function RegexTester() {
  const [pattern, setPattern] = usePersistentState("regex-tester", "pattern", COMMON_PATTERNS[0].pattern, { keep: "disk" });
  const [flags, setFlags] = usePersistentState("regex-tester", "flags", "gi", { keep: "disk" });
  const [text, setText] = usePersistentState("regex-tester", "text", INITIAL_TEXT, { keep: "disk" });
  const result = useMemo(() => runRegex(pattern, flags, text), [pattern, flags, text]);
  const pieces = highlightPieces(text, result.matches);

  return (
    <PageContainer data-testid="regex-tester">
      <PageHeader title="Regex Tester" description="Test and validate regular expressions with live matching and highlighting" />
      <Card title="Regular Expression Builder">
        <Label htmlFor="regex-pattern">Regular Expression:</Label>
        <div className="flex items-center gap-2 font-mono">
          <span>/</span>
          <input id="regex-pattern" className="edge flex-1 rounded-md border-gray-400 bg-transparent px-2 py-1 font-mono" placeholder="Enter regex pattern" value={pattern} onChange={(e) => setPattern(e.target.value)} />
          <span>/</span>
          <input aria-label="Flags" className="edge w-20 rounded-md border-gray-400 bg-transparent px-2 py-1 text-center font-mono" placeholder="flags" maxLength={10} value={flags} onChange={(e) => setFlags(e.target.value)} />
          <Button variant="secondary" icon={CopyIcon} disabled={!pattern} onClick={() => void copyText(`/${pattern}/${flags}`)}>
            Copy
          </Button>
        </div>
        <div className="my-3 flex flex-wrap gap-4 text-xs">
          {FLAG_HELP.map(([flag, help]) => (
            <span key={flag}>
              <InlineCode>{flag}</InlineCode>
              {help}
            </span>
          ))}
        </div>
        <Badge data-testid="regex-status" variant={result.valid ? "success" : "error"}>
          {result.valid ? "✓ " : "✗ "}
          {statusText(result)}
        </Badge>
      </Card>
      <GridLayout className="mt-6">
        <Card title="Test String" className="h-[320px]">
          <TextArea variant="code" resize="none" rows={10} aria-label="Test String" placeholder="Enter text to test against the regex" value={text} onChange={(e) => setText(e.target.value)} />
        </Card>
        <Card title="Highlighted Matches" className="h-[320px]">
          <div data-testid="regex-highlight" className="h-[230px] overflow-auto whitespace-pre-wrap font-mono text-sm">
            {pieces.map((piece, i) =>
              piece.colour === null ? (
                <span key={i}>{piece.text}</span>
              ) : (
                <mark key={i} className={cx(`match-${piece.colour}`, "rounded-sm border", markColours[piece.colour])}>
                  {piece.text}
                </mark>
              ),
            )}
          </div>
        </Card>
      </GridLayout>
      <Card className="mt-6">
        <div className="flex items-center justify-between">
          <h3 className="heading-type mb-3 text-[1rem]">Match Details</h3>
          {result.matches.length ? (
            <Button variant="secondary" icon={CopyIcon} onClick={() => void copyText(copyAllText(result.matches))}>
              Copy All
            </Button>
          ) : null}
        </div>
        <div data-testid="regex-matches" className="max-h-80 overflow-auto">
          {result.matches.length === 0 ? (
            <p className="text-sm text-gray-500">{result.valid ? "No matches found" : "Fix regex errors to see matches"}</p>
          ) : (
            result.matches.map((m, i) => (
              <div key={i} className={cx("mb-2 border-l-4 pl-3 text-sm", listBorders[i % 4])}>
                <div className="font-bold">Match #{i + 1}</div>
                <div>Position: {m.index}</div>
                <div>
                  Match: <InlineCode>"{m.text}"</InlineCode>
                </div>
                {m.groups.length ? (
                  <div className="flex flex-wrap gap-1">
                    Groups:
                    {m.groups.map((g, k) => (
                      <InlineCode key={k}>{`${k + 1}: "${g}"`}</InlineCode>
                    ))}
                  </div>
                ) : null}
              </div>
            ))
          )}
        </div>
      </Card>
      <Card title="Common Regex Patterns" className="mt-6">
        <GridLayout columns={3}>
          {COMMON_PATTERNS.map((p) => (
            <div key={p.name} className="edge rounded-md border-gray-400 p-3">
              <div className="mb-2 flex items-center justify-between">
                <span className="font-bold">{p.name}</span>
                <Button size="small" variant="secondary" onClick={() => (setPattern(p.pattern), setFlags(p.flags), setText(p.sample))}>
                  Use Pattern
                </Button>
              </div>
              <CodeBlock>{`/${p.pattern}/${p.flags}`}</CodeBlock>
              <p className="mt-1 text-xs">Sample: {p.sample}</p>
            </div>
          ))}
        </GridLayout>
      </Card>
    </PageContainer>
  );
}
