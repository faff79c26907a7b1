import { useMemo } from "react";
import { Button, Card, GridLayout, InlineCode, Input, PageContainer, PageHeader, Select } from "@/components";
import { ClockIcon, CopyIcon } from "@/icons";
import { InfoCard } from "@/pages/InfoCard";
import { copyText } from "@/pages/copy";
import { INITIAL_TARGETS, ZONES, addTarget, clockDate, clockTime, convertZones, nowInZone, systemZone, type Converted } from "./rules/timezone-converter";
import { usePersistentState } from "@/state/usePersistentState";

const INFO: [string, string][] = [
  ["Daylight Saving Time", "Many timezones observe DST, automatically adjusting clocks forward or backward by one hour during specific periods."],
  ["UTC Offset", "The time difference between a timezone and Coordinated Universal Time (UTC), shown in hours and minutes."],
  ["Time Standards", "Most business applications use UTC for internal storage and convert to local time for display."],
  ["Regional Variations", "Some regions have unique offset patterns, like India (+05:30) and Nepal (+05:45), which don't align to full hours."],
];

const zoneName = (zone: string) => ZONES.find((z) => z.zone === zone)?.name ?? zone;
const optionText = (z: (typeof ZONES)[number]) => `${z.name} (${z.offsetLabel})`;

function convert(text: string, source: string, targets: string[]): Converted[] {
  try {
    return convertZones(text, source, targets, Date.now());
  } catch (error) {
    console.error("Error converting timezones:", error);
    return [];
  }
}

export default function TimezoneConverter() {
  const [source, setSource] = usePersistentState("timezone-converter", "source", systemZone, { keep: "disk" });
  const [dateTime, setDateTime] = usePersistentState("timezone-converter", "dateTime", () => nowInZone(systemZone(), Date.now()), { keep: "disk" });
  const [targets, setTargets] = usePersistentState("timezone-converter", "targets", INITIAL_TARGETS, { keep: "disk" });
  const results = useMemo(() => convert(dateTime, source, targets), [dateTime, source, targets]);
  const now = Date.now();

  return (
    <PageContainer data-testid="timezone-converter">
      <PageHeader title="Timezone Converter" description="Convert times between different timezones around the world" />
      <Button className="mb-6" icon={ClockIcon} onClick={() => setDateTime(nowInZone(source, Date.now()))}>
        Current Time
      </Button>
      <GridLayout>
        <Card title="Source Time & Timezone">
          <Input label="Date & Time:" type="datetime-local" value={dateTime} onChange={(e) => setDateTime(e.target.value)} />
          <Select label="Source Timezone:" fullWidth value={source} onChange={(e) => setSource(e.target.value)}>
            {ZONES.map((z) => (
              <option key={z.zone} value={z.zone}>
                {optionText(z)}
              </option>
            ))}
          </Select>
          <h4 className="mb-2 mt-4 font-bold">Target Timezones</h4>
          <div className="mb-2 flex flex-wrap gap-2">
            {targets.map((zone) => (
              <span key={zone} className="edge flex items-center gap-1 rounded-sm border-gray-400 px-2 py-0.5 text-xs">
                {zone}
                <button type="button" title="Remove timezone" aria-label={`Remove ${zone}`} onClick={() => setTargets(targets.filter((t) => t !== zone))}>
                  ×
                </button>
              </span>
            ))}
          </div>
          <Select aria-label="Add timezone" fullWidth value="" onChange={(e) => setTargets(addTarget(targets, e.target.value))}>
            <option value="" disabled>
              Add timezone...
            </option>
            {ZONES.filter((z) => !targets.includes(z.zone)).map((z) => (
              <option key={z.zone} value={z.zone}>
                {optionText(z)}
              </option>
            ))}
          </Select>
        </Card>
        <Card title="Converted Times">
          <div data-testid="timezone-results" className="flex flex-col gap-3">
            {results.map((r) => {
              const formatted = new Date(r.time).toLocaleString();
              return (
                <div key={r.zone} data-zone={r.zone} data-time={r.time} className="edge rounded-md border-gray-400 p-2 text-sm">
                  <div className="flex justify-between">
                    <strong>{zoneName(r.zone)}</strong>
                    <span>{r.offset}</span>
                  </div>
                  <div className="mt-1 flex items-center gap-1">
                    <InlineCode>{formatted}</InlineCode>
                    <Button size="small" variant="secondary" icon={CopyIcon} title="Copy to clipboard" aria-label={`Copy ${r.zone}`} onClick={() => void copyText(formatted)} />
                  </div>
                </div>
              );
            })}
          </div>
        </Card>
      </GridLayout>
      <Card title="World Clock" className="mt-6">
        <GridLayout columns={4}>
          {ZONES.slice(0, 8).map((z) => (
            <div key={z.zone} className="edge rounded-md border-gray-400 p-2 text-center text-sm">
              <div className="font-bold">{z.name}</div>
              <div className="font-mono text-lg">{clockTime(z.zone, now)}</div>
              <div className="text-xs text-gray-500">{clockDate(z.zone, now)}</div>
              <Button size="small" variant="secondary" disabled={targets.includes(z.zone)} onClick={() => setTargets(addTarget(targets, z.zone))}>
                {targets.includes(z.zone) ? "✓ Added" : "+ Add"}
              </Button>
            </div>
          ))}
        </GridLayout>
      </Card>
      <InfoCard title="Timezone Information" items={INFO} />
    </PageContainer>
  );
}
