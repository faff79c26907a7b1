import { useCallback, useEffect, useState } from "react";
import { AutoGrid, Badge, Button, Card, GridLayout, Input, PageContainer, PageHeader, Select } from "@/components";
import { copyText } from "@/pages/copy";
import { useClipboardDetection } from "@/providers/clipboardDetection";
import {
  COMMON_EXPRESSIONS,
  CUSTOM,
  DAY_OF_WEEK_CHOICES,
  DEFAULT_EXPRESSION,
  HOUR_CHOICES,
  MINUTE_CHOICES,
  joinFields,
  parseCron,
  splitFields,
  type BuilderFields,
  type Choice,
  type CronParse,
} from "./rules/cron-generator";
import { usePersistentState } from "@/state/usePersistentState";

const FIELD_GROUPS: [keyof BuilderFields, string, string, readonly Choice[] | null][] = [
  ["minute", "Minute (0-59)", "0", MINUTE_CHOICES],
  ["hour", "Hour (0-23)", "*", HOUR_CHOICES],
  ["dayOfMonth", "Day of Month (1-31)", "*", null],
  ["month", "Month (1-12)", "*", null],
  ["dayOfWeek", "Day of Week (0-6)", "*", DAY_OF_WEEK_CHOICES],
];
const LEGEND: [string, string][] = [
  ["*", "Any value"],
  ["?", "No specific value"],
  ["-", "Range (e.g., 1-5)"],
  [",", "List (e.g., 1,3,5)"],
  ["/", "Step values (e.g., */5)"],
];
const FORMAT: [string, string][] = [
  ["Minute", "(0-59)"],
  ["Hour", "(0-23)"],
  ["Day of Month", "(1-31)"],
  ["Month", "(1-12)"],
  ["Day of Week", "(0-6)"],
];

function QuickSelect({ choices, onPick }: { choices: readonly Choice[]; onPick: (value: string) => void }) {
  const [shown, setShown] = useState("");
  return (
    <Select
      size="small"
      fullWidth
      aria-label="Quick Select"
      value={shown}
      onChange={(e) => {
        setShown(e.target.value);
        if (e.target.value !== CUSTOM) onPick(e.target.value);
      }}
    >
      <option value="">Quick Select</option>
      {choices.map(([label, value]) => (
        <option key={label} value={value}>
          {label}
        </option>
      ))}
      <option value={CUSTOM}>Custom</option>
    </Select>
  );
}

export default function CronGenerator() {
  const { consumePrefill } = useClipboardDetection();
  const [offered] = useState(() => consumePrefill("cron-generator"));
  const [expression, setExpression] = usePersistentState("cron-generator", "expression", offered ?? DEFAULT_EXPRESSION, { keep: "disk", restore: offered === undefined });
  const [fields, setFields] = useState<BuilderFields>(() => splitFields(expression) ?? splitFields(DEFAULT_EXPRESSION)!);
  const [parsed, setParsed] = useState<CronParse>({ valid: true, description: "", nextRuns: [], error: "" });
  const parse = useCallback(() => setParsed(parseCron(expression)), [expression]);
  useEffect(parse, [parse]);

  const setField = (key: keyof BuilderFields, value: string) => {
    const next = { ...fields, [key]: value };
    setFields(next);
    setExpression(joinFields(next));
  };
  const use = (value: string) => {
    setExpression(value);
    const split = splitFields(value);
    if (split) setFields(split);
  };

  return (
    <PageContainer data-testid="cron-generator">
      <PageHeader title="Cron Job Parser & Generator" description="Create, parse, and understand cron expressions with visual scheduling" />
      <Card title="Cron Expression Input">
        <div className="flex flex-wrap items-end gap-2">
          <Input label="Cron Expression:" className="font-mono" placeholder="0 9 * * 1-5" value={expression} onChange={(e) => setExpression(e.target.value)} />
          <Button icon="🔍" onClick={parse}>Parse</Button>
          <Button variant="secondary" icon="📋" disabled={!expression} onClick={() => void copyText(expression)}>Copy</Button>
        </div>
        <Badge data-testid="cron-status" className="mt-3" variant={parsed.valid ? "success" : "error"}>
          {parsed.valid ? "✅ Valid cron expression" : `❌ Invalid cron expression${parsed.error ? `: ${parsed.error}` : ""}`}
        </Badge>
      </Card>
      <GridLayout className="mt-6">
        <Card title="Human Readable">
          <p data-testid="cron-description">{parsed.description || "Enter a valid cron expression to see description"}</p>
        </Card>
        <Card>
          <div className="flex items-center justify-between">
            <h3 className="heading-type mb-3 text-[1rem]">Next 5 Executions</h3>
            {parsed.nextRuns.length ? <Button size="small" variant="secondary" icon="📋" onClick={() => void copyText(parsed.nextRuns.join("\n"))}>Copy All</Button> : null}
          </div>
          {parsed.nextRuns.length ? (
            <ol data-testid="cron-runs" className="text-sm">
              {parsed.nextRuns.map((run, i) => (
                <li key={i}>
                  #{i + 1} <span className="font-mono">{run}</span>
                </li>
              ))}
            </ol>
          ) : (
            <p className="text-sm italic text-gray-500">Enter a valid cron expression to see next executions</p>
          )}
        </Card>
      </GridLayout>
      <Card title="Visual Cron Builder" className="mt-6">
        {/* As many field groups a row as the card holds at a readable width: all five side by side
            on a wide window, fewer rows of them in a narrow one. */}
        <div className="grid grid-cols-[repeat(auto-fit,minmax(min(11rem,100%),1fr))] gap-3">
          {FIELD_GROUPS.map(([key, label, placeholder, choices]) => (
            <div key={key} className="flex min-w-0 flex-col gap-1">
              <Input label={label} fullWidth className="font-mono" placeholder={placeholder} value={fields[key]} onChange={(e) => setField(key, e.target.value)} />
              {choices ? <QuickSelect choices={choices} onPick={(value) => setField(key, value)} /> : null}
            </div>
          ))}
        </div>
      </Card>
      <Card title="Common Cron Expressions" className="mt-6">
        <GridLayout columns={3}>
          {COMMON_EXPRESSIONS.map(([name, value]) => (
            <div key={name} className="edge flex items-center justify-between gap-2 rounded-md border-gray-400 p-2 text-sm">
              <div>
                <div>{name}</div>
                <code className="font-mono text-xs">{value}</code>
              </div>
              <Button size="small" variant="secondary" onClick={() => use(value)}>Use</Button>
            </div>
          ))}
        </GridLayout>
      </Card>
      <Card title="Cron Expression Format" className="mt-6">
        <div className="mb-4 grid grid-cols-5 gap-2 text-center">
          {FORMAT.map(([label, range]) => (
            <div key={label} className="rounded-md bg-cyan-500/10 p-2 text-xs">
              <div className="font-mono text-lg">*</div>
              <div>{label}</div>
              <div>{range}</div>
            </div>
          ))}
        </div>
        <AutoGrid minWidth="150px" gap="sm">
          {LEGEND.map(([symbol, meaning]) => (
            <div key={symbol} className="text-sm">
              <code className="font-mono">{symbol}</code> {meaning}
            </div>
          ))}
        </AutoGrid>
      </Card>
    </PageContainer>
  );
}
