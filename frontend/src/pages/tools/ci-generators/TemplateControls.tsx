// The controls card both CI generator pages open with: the template select, "Generate YAML" and
// "Clear All". The select keeps the last key, so choosing it again changes nothing.
import { Button, Card, Select } from "@/components";
import { TrashIcon } from "@/icons";

export function TemplateControls({
  templates,
  template,
  onTemplate,
  onGenerate,
  onClear,
}: {
  templates: readonly { key: string; label: string }[];
  template: string;
  onTemplate: (key: string) => void;
  onGenerate: () => void;
  onClear: () => void;
}) {
  return (
    <Card title="Generator Controls" className="mb-4">
      <div className="flex flex-wrap items-end gap-3">
        <Select aria-label="Template" value={template} onChange={(e) => e.target.value && onTemplate(e.target.value)}>
          <option value="">Choose template...</option>
          {templates.map((t) => (
            <option key={t.key} value={t.key}>{t.label}</option>
          ))}
        </Select>
        <Button onClick={onGenerate}>Generate YAML</Button>
        <Button variant="secondary" icon={TrashIcon} onClick={onClear}>Clear All</Button>
      </div>
    </Card>
  );
}
