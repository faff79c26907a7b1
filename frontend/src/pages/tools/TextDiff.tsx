import { useMemo} from "react";
import { Badge, Card, Checkbox, Heading, PageContainer, PageHeader, TextArea, cx } from "@/components";
import { compareTexts, wordDiffSpans, type DiffRow, type WordSpan } from "./rules/text-diff";
import { usePersistentState } from "@/state/usePersistentState";

const spanClass = { same: "", removed: "bg-red-500/40", added: "bg-green-500/40" } as const;

function Spans({ spans }: { spans: WordSpan[] }) {
  return (
    <>
      {spans.map((span, i) => (
        <span key={i} className={spanClass[span.kind]} data-kind={span.kind}>
          {span.text}
        </span>
      ))}
    </>
  );
}

function Row({ row }: { row: DiffRow }) {
  const words = row.kind === "changed" ? wordDiffSpans(row.left!, row.right!) : null;
  const leftTint = row.kind === "removed" || row.kind === "changed" ? "bg-red-500/10" : row.kind === "added" ? "bg-gray-500/10" : "";
  const rightTint = row.kind === "added" || row.kind === "changed" ? "bg-green-500/10" : row.kind === "removed" ? "bg-gray-500/10" : "";
  const cell = "whitespace-pre-wrap break-all px-2 align-top";
  const number = "select-none px-2 text-right align-top text-gray-500";
  return (
    <tr data-kind={row.kind}>
      <td className={number}>{row.leftNo}</td>
      <td className={cx(cell, leftTint)}>{words ? <Spans spans={words.left} /> : row.left}</td>
      <td className={number}>{row.rightNo}</td>
      <td className={cx(cell, rightTint)}>{words ? <Spans spans={words.right} /> : row.right}</td>
    </tr>
  );
}

export default function TextDiff() {
  const [left, setLeft] = usePersistentState("text-diff", "left", "", { keep: "disk" });
  const [right, setRight] = usePersistentState("text-diff", "right", "", { keep: "disk" });
  const [json, setJson] = usePersistentState("text-diff", "json", false, { keep: "disk" });
  const result = useMemo(() => compareTexts(left, right, json), [left, right, json]);
  const showTable = result.rows.length > 0 && !result.identical;
  return (
    <PageContainer data-testid="text-diff">
      <PageHeader title="Text Diff" description="Side-by-side comparison with word-level highlighting; JSON mode ignores key order" />
      <div className="grid grid-cols-1 gap-4 md:grid-cols-2">
        <TextArea rows={8} className="font-mono" spellCheck={false} placeholder="Original" aria-label="Original" value={left} onChange={(e) => setLeft(e.target.value)} />
        <TextArea rows={8} className="font-mono" spellCheck={false} placeholder="Changed" aria-label="Changed" value={right} onChange={(e) => setRight(e.target.value)} />
      </div>
      <div className="my-4 flex flex-wrap items-center gap-4">
        <Checkbox label="JSON mode (sorts keys before comparing)" checked={json} onChange={(e) => setJson(e.target.checked)} />
        {showTable ? (
          <span data-testid="diff-summary" className="font-mono text-sm">
            <span className="text-green-500">+{result.stats.added}</span> <span className="text-red-500">−{result.stats.removed}</span>{" "}
            <span className="text-gray-500">lines</span>
          </span>
        ) : null}
        {result.identical ? <Badge variant="success">identical{json ? " (after key sort)" : ""}</Badge> : null}
        {result.error ? (
          <span role="alert" className="text-sm text-red-500">
            {result.error}
          </span>
        ) : null}
      </div>
      {showTable ? (
        <Card padding="none">
          <Heading level={3} className="sr-only">
            Diff
          </Heading>
          <table className="w-full table-fixed font-mono text-[13px]">
            <colgroup>
              <col className="w-12" />
              <col />
              <col className="w-12" />
              <col />
            </colgroup>
            <tbody>
              {result.rows.map((row, i) => (
                <Row key={i} row={row} />
              ))}
            </tbody>
          </table>
        </Card>
      ) : null}
    </PageContainer>
  );
}
