import { useState } from "react";
import { Button, Card, ErrorBox, GridLayout, InlineCode, Input, PageContainer, PageHeader } from "@/components";
import { ClockIcon, CopyIcon } from "@/icons";
import { InfoCard } from "@/pages/InfoCard";
import { copyText } from "@/pages/copy";
import { useClipboardDetection } from "@/providers/clipboardDetection";
import {
  EMPTY_RESULTS,
  RESULT_LABELS,
  parseLocalInput,
  parseTimestamp,
  resultsOf,
  toLocalInput,
  type Instant,
  type TimestampResults,
} from "./rules/timestamp-converter";
import { usePersistentState } from "@/state/usePersistentState";

const INFO: [string, string][] = [
  ["Unix Timestamp", "Number of seconds or milliseconds since January 1, 1970 00:00:00 UTC (Unix Epoch)."],
  ["ISO 8601", "International standard for date and time representation: YYYY-MM-DDTHH:mm:ss.sssZ"],
  ["UTC vs Local", "UTC is Coordinated Universal Time, while local time is adjusted for your timezone."],
  ["Precision", "Seconds precision is sufficient for most applications. Milliseconds for high-precision timing."],
];

interface State {
  timestamp: string;
  dateTime: string;
  results: TimestampResults;
  error: string;
}

/** The state after the timestamp field reads `text`; `withDate` also moves the date field. */
function fromTimestamp(state: State, text: string, withDate: boolean): State {
  const next = { ...state, timestamp: text, error: "" };
  if (text.trim() === "") return { ...next, results: EMPTY_RESULTS, dateTime: withDate ? "" : state.dateTime };
  return settle(next, parseTimestamp(text), withDate);
}

function settle(state: State, instant: Instant, withDate: boolean): State {
  if (!instant.ok) return { ...state, error: instant.error, results: EMPTY_RESULTS };
  return { ...state, results: resultsOf(instant.ms, Date.now()), dateTime: withDate ? toLocalInput(instant.ms) : state.dateTime };
}

function initial(prefill: string | undefined): State {
  const now = Date.now();
  const start: State = { timestamp: "", dateTime: toLocalInput(now), results: EMPTY_RESULTS, error: "" };
  return fromTimestamp(start, prefill ?? String(Math.floor(now / 1000)), true);
}

export default function TimestampConverter() {
  const { consumePrefill } = useClipboardDetection();
  // What the user typed is kept, not the current time the page starts with.
  const [typed, keepTyped] = usePersistentState("timestamp-converter", "typed", { timestamp: "", dateTime: "" }, { keep: "disk" });
  const [state, setState] = useState(() => {
    const offered = consumePrefill("timestamp-converter");
    if (offered !== undefined || (typed.timestamp === "" && typed.dateTime === "")) return initial(offered);
    return fromTimestamp({ timestamp: "", dateTime: typed.dateTime, results: EMPTY_RESULTS, error: "" }, typed.timestamp, false);
  });
  const type = (next: State) => {
    setState(next);
    keepTyped({ timestamp: next.timestamp, dateTime: next.dateTime });
  };

  const typeDate = (text: string) => {
    if (text.trim() === "") return type({ ...state, dateTime: text, timestamp: "", results: EMPTY_RESULTS, error: "" });
    const instant = parseLocalInput(text);
    const next = { ...state, dateTime: text, error: "" };
    type(settle(instant.ok ? { ...next, timestamp: String(Math.floor(instant.ms / 1000)) } : next, instant, false));
  };

  return (
    <PageContainer data-testid="timestamp-converter">
      <PageHeader title="Timestamp Converter" description="Convert between Unix timestamps and human-readable dates" />
      <div className="mb-6 flex justify-center">
        <Button icon={ClockIcon} onClick={() => {
            setState(initial(undefined));
            keepTyped({ timestamp: "", dateTime: "" });
          }}>
          Set Current Time
        </Button>
      </div>
      {state.error ? (
        <ErrorBox className="mb-6">
          <strong>Error:</strong> {state.error}
        </ErrorBox>
      ) : null}
      <GridLayout>
        <Card title="Timestamp Input">
          <Input
            aria-label="Unix timestamp"
            className="font-mono"
            placeholder="Enter Unix timestamp (seconds or milliseconds)"
            helperText="Accepts 10-digit (seconds) or 13-digit (milliseconds) timestamps"
            value={state.timestamp}
            onChange={(e) => type(fromTimestamp(state, e.target.value, true))}
          />
          <h3 className="heading-type mb-2 mt-6 text-[1rem]">Date/Time Input</h3>
          <Input
            aria-label="Date and time"
            type="datetime-local"
            helperText="Select date and time to convert to timestamp"
            value={state.dateTime}
            onChange={(e) => typeDate(e.target.value)}
          />
        </Card>
        <Card title="Conversion Results">
          <dl data-testid="timestamp-results" className="flex flex-col gap-2 text-sm">
            {RESULT_LABELS.map(([key, label]) => (
              <div key={key} className="flex items-center justify-between gap-2">
                <dt>{label}</dt>
                <dd className="flex items-center gap-1" data-result={key}>
                  {key === "relative" ? state.results[key] || "N/A" : <InlineCode>{state.results[key] || "N/A"}</InlineCode>}
                  {key !== "relative" && state.results[key] ? (
                    <Button size="small" variant="secondary" icon={CopyIcon} title="Copy to clipboard" aria-label={`Copy ${label}`} onClick={() => void copyText(state.results[key])} />
                  ) : null}
                </dd>
              </div>
            ))}
          </dl>
        </Card>
      </GridLayout>
      <InfoCard title="Timestamp Information" items={INFO} />
    </PageContainer>
  );
}
