import { useState } from "react";
import { Button, Card, CodeBlock, Input, PageContainer, PageHeader, Switch } from "@/components";
import { copyText } from "@/pages/copy";
import { RangeField } from "@/pages/InfoCard";
import { EMPTY_POOL_MESSAGE, PRESETS, buildPool, generateStrings, type CharacterSet, type SetSwitches } from "./rules/string-generator";
import { usePersistentState } from "@/state/usePersistentState";

const SWITCH_LABELS: [CharacterSet, string][] = [
  ["lowercase", "Lowercase (a-z)"],
  ["uppercase", "Uppercase (A-Z)"],
  ["numbers", "Numbers (0-9)"],
  ["symbols", "Symbols (!@#$%^&*)"],
];

export default function StringGenerator() {
  const [length, setLength] = usePersistentState("string-generator", "length", 24, { keep: "disk" });
  const [count, setCount] = usePersistentState("string-generator", "count", 5, { keep: "disk" });
  const [sets, setSets] = usePersistentState<SetSwitches>("string-generator", "sets", { lowercase: true, uppercase: true, numbers: true, symbols: false }, { keep: "disk" });
  const [custom, setCustom] = usePersistentState("string-generator", "custom", "", { keep: "disk" });
  const [strings, setStrings] = useState<string[]>([]);

  const generate = () => {
    const pool = buildPool(sets, custom);
    if (pool.length === 0) return window.alert(EMPTY_POOL_MESSAGE);
    setStrings(generateStrings(pool, length, count));
  };

  return (
    <PageContainer data-testid="string-generator">
      <PageHeader title="Random String Generator" description="Generate random strings with customizable length and character sets" />
      <Card title="Settings">
        <p className="mb-2 text-sm">Quick Presets:</p>
        <div className="mb-4 flex flex-wrap gap-2">
          {PRESETS.map((p) => (
            <Button
              key={p.label}
              size="small"
              variant="secondary"
              onClick={() => {
                setSets({ lowercase: false, uppercase: false, numbers: false, symbols: false, ...Object.fromEntries(p.sets.map((s) => [s, true])) });
                setLength(p.length);
                setCustom("");
              }}
            >
              {p.label}
            </Button>
          ))}
        </div>
        <RangeField label="Length" value={length} max={128} onChange={setLength} />
        <RangeField label="Count" value={count} max={50} onChange={setCount} />
        <p className="mb-2 text-sm">Character Sets:</p>
        <div className="mb-4 grid grid-cols-2 gap-2">
          {SWITCH_LABELS.map(([key, label]) => (
            <Switch key={key} label={label} checked={sets[key]} onCheckedChange={(on) => setSets({ ...sets, [key]: on })} />
          ))}
        </div>
        <Input label="Custom Characters:" placeholder="Enter custom characters..." value={custom} onChange={(e) => setCustom(e.target.value)} />
        <div className="mt-4 flex gap-2">
          <Button onClick={generate}>Generate</Button>
          <Button variant="secondary" onClick={() => setStrings([])}>Clear</Button>
        </div>
      </Card>
      <Card className="mt-6">
        <div className="flex items-center justify-between">
          <h3 className="heading-type mb-3 text-[1rem]">Generated Strings</h3>
          {strings.length ? <Button size="small" variant="secondary" onClick={() => void copyText(strings.join("\n"))}>Copy All</Button> : null}
        </div>
        {strings.length ? (
          <div data-testid="generated-strings" className="flex flex-col gap-2">
            {strings.map((s, i) => (
              <CodeBlock key={i} copyable>
                {s}
              </CodeBlock>
            ))}
          </div>
        ) : (
          <div className="text-center text-sm text-gray-500">
            <p>Generated strings will appear here</p>
            <p>Click "Generate" to create random strings</p>
          </div>
        )}
      </Card>
    </PageContainer>
  );
}
