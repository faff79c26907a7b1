import { useState } from "react";
import { Button, Card, GridLayout, PageContainer, PageHeader, Switch, cx } from "@/components";
import { copyText } from "@/pages/copy";
import { RangeField } from "@/pages/InfoCard";
import { FORMATS, THEMES, generateLorem, themePreview, type LoremFormat } from "./rules/lorem-generator";
import { usePersistentState } from "@/state/usePersistentState";

export default function LoremGenerator() {
  const [themeId, setThemeId] = usePersistentState("lorem-generator", "themeId", "classic", { keep: "disk" });
  const [format, setFormat] = usePersistentState<LoremFormat>("lorem-generator", "format", "paragraphs", { keep: "disk" });
  const [count, setCount] = usePersistentState("lorem-generator", "count", 3, { keep: "disk" });
  const [startWithLorem, setStartWithLorem] = usePersistentState("lorem-generator", "startWithLorem", false, { keep: "disk" });
  const [text, setText] = useState("");
  const max = FORMATS.find((f) => f.key === format)!.max;

  return (
    <PageContainer data-testid="lorem-generator">
      <PageHeader title="Lorem Ipsum Generator" description="Generate themed placeholder text for your designs and mockups" />
      <Card title="Theme Selection">
        <div className="flex flex-wrap gap-2">
          {THEMES.map((t) => (
            <Button key={t.id} size="small" variant={t.id === themeId ? "primary" : "secondary"} aria-pressed={t.id === themeId} onClick={() => setThemeId(t.id)}>
              {t.icon} {t.name}
            </Button>
          ))}
        </div>
      </Card>
      <Card title="Generation Options" className="mt-6">
        <p className="mb-2 text-sm">Output Format:</p>
        <div className="mb-4 flex flex-wrap gap-2">
          {FORMATS.map((f) => (
            <Button key={f.key} size="small" variant={f.key === format ? "primary" : "secondary"} aria-pressed={f.key === format} onClick={() => setFormat(f.key)}>
              {f.label}
            </Button>
          ))}
        </div>
        <RangeField label="Count" value={count} max={max} onChange={setCount} />
        {themeId === "classic" ? <Switch label='Start with "Lorem ipsum..."' checked={startWithLorem} onCheckedChange={setStartWithLorem} /> : null}
        <div className="mt-4 flex gap-2">
          <Button onClick={() => setText(generateLorem({ themeId, format, count, startWithLorem }))}>Generate</Button>
          <Button variant="secondary" disabled={!text} onClick={() => void copyText(text)}>Copy</Button>
          <Button variant="secondary" onClick={() => setText("")}>Clear</Button>
        </div>
      </Card>
      <Card title="Generated Text" className="mt-6">
        {text ? (
          <pre data-testid="lorem-text" className="whitespace-pre-wrap font-sans text-sm">
            {text}
          </pre>
        ) : (
          <div className="text-center text-sm text-gray-500">
            <p>Generated text will appear here</p>
            <p>Select a theme and click "Generate" to create placeholder text</p>
          </div>
        )}
      </Card>
      <Card title="Theme Preview" className="mt-6">
        <GridLayout>
          {THEMES.map((t) => (
            <div key={t.id} className={cx("edge rounded-md p-3 text-sm", t.id === themeId ? "border-cyan-500" : "border-gray-400")}>
              <div className="font-bold">
                {t.icon} {t.name}
              </div>
              <p className="text-xs text-gray-500">{themePreview(t)}</p>
            </div>
          ))}
        </GridLayout>
      </Card>
    </PageContainer>
  );
}
