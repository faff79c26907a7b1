import { useCallback, useEffect, useMemo, useRef, useState, type ReactNode } from "react";
import { Button, ErrorBox, Input, Label, Select, Switch, TextArea, cx } from "@/components";
import { skillsClient, useSkills } from "@/providers/skills";
import { errorKind, errorText, skillMdBody, type FileStamp, type SkillInstall } from "@/providers/skillsModel";
import { CONTEXTS, EFFORTS, descriptionCounter, formFromFrontmatter, otherKeys, saveChanges, type EditorForm } from "./editorForm";
import { SkillMarkdown } from "./SkillMarkdown";

const isMac = typeof navigator !== "undefined" && /Mac/i.test(navigator.platform);
export const SAVE_SHORTCUT = isMac ? "⌘S" : "Ctrl+S";

interface Loaded {
  stamp: FileStamp;
  body: string;
  form: EditorForm;
}

export function ConflictBanner({ text, onReload, onOverwrite }: { text: string; onReload: () => void; onOverwrite: () => void }) {
  return (
    <div role="alert" className="edge flex items-center justify-between gap-3 rounded-md border-amber-500 bg-amber-500/10 p-3 text-sm" data-testid="conflict-banner">
      <span>{text}</span>
      <span className="flex gap-2">
        <Button size="small" variant="secondary" onClick={onReload}>
          Reload
        </Button>
        <Button size="small" variant="warning" onClick={onOverwrite}>
          Overwrite
        </Button>
      </span>
    </div>
  );
}

export function EditTab({
  install,
  readOnly,
  banner,
  onDirtyChange,
}: {
  install: SkillInstall;
  readOnly: boolean;
  banner: ReactNode;
  onDirtyChange: (dirty: boolean) => void;
}) {
  const { setNotice, refresh } = useSkills();
  const [loaded, setLoaded] = useState<Loaded | null>(null);
  const [loadError, setLoadError] = useState<string | null>(null);
  const [form, setForm] = useState<EditorForm | null>(null);
  const [body, setBody] = useState("");
  const [removed, setRemoved] = useState<string[]>([]);
  const [view, setView] = useState<"split" | "editor" | "preview">("split");
  const [saving, setSaving] = useState(false);
  const [conflict, setConflict] = useState(false);
  const [saveError, setSaveError] = useState<string | null>(null);
  const [claudeOpen, setClaudeOpen] = useState(true);
  // The frontmatter summary the form is built from is the one of the listing when the editor loads.
  const frontmatter = useRef(install.frontmatter);
  frontmatter.current = install.frontmatter;

  const load = useCallback(async () => {
    setLoaded(null);
    setLoadError(null);
    setConflict(false);
    setSaveError(null);
    try {
      const file = await skillsClient.readFile(install.id, "SKILL.md");
      const initial = formFromFrontmatter(frontmatter.current);
      const loadedBody = skillMdBody(file);
      setLoaded({ stamp: file.stamp, body: loadedBody, form: initial });
      setForm(initial);
      setBody(loadedBody);
      setRemoved([]);
    } catch (failure) {
      setLoadError(errorText(failure));
    }
  }, [install.id]);

  useEffect(() => {
    void load();
  }, [load]);

  const changes = useMemo(() => (loaded && form ? saveChanges(loaded.form, form, removed) : []), [loaded, form, removed]);
  const dirty = loaded !== null && (body !== loaded.body || changes.length > 0);
  useEffect(() => onDirtyChange(dirty), [dirty, onDirtyChange]);

  const write = useCallback(
    async (stamp: FileStamp) => {
      if (!loaded || !form) return;
      const newStamp = await skillsClient.writeSkillMd(install.id, body !== loaded.body ? body : null, changes, stamp);
      setLoaded({ stamp: newStamp, body, form });
      setRemoved([]);
      setConflict(false);
      setNotice("Saved");
      await refresh(true);
    },
    [loaded, form, body, changes, install.id, setNotice, refresh],
  );

  const save = useCallback(async () => {
    if (readOnly || !dirty || !loaded || saving) return;
    setSaving(true);
    setSaveError(null);
    try {
      await write(loaded.stamp);
    } catch (failure) {
      if (errorKind(failure) === "changed-on-disk") setConflict(true);
      else setSaveError(errorText(failure));
    } finally {
      setSaving(false);
    }
  }, [readOnly, dirty, loaded, saving, write]);

  const overwrite = async () => {
    setSaving(true);
    setSaveError(null);
    try {
      const current = await skillsClient.readFile(install.id, "SKILL.md");
      await write(current.stamp);
    } catch (failure) {
      setSaveError(errorText(failure));
    } finally {
      setSaving(false);
    }
  };

  useEffect(() => {
    const onKey = (event: KeyboardEvent) => {
      if ((event.ctrlKey || event.metaKey) && !event.altKey && event.key.toLowerCase() === "s") {
        event.preventDefault();
        void save();
      }
    };
    window.addEventListener("keydown", onKey);
    return () => window.removeEventListener("keydown", onKey);
  }, [save]);

  if (loadError) return <ErrorBox>{loadError}</ErrorBox>;
  if (!loaded || !form) return <p className="text-sm">Loading…</p>;

  const set = <K extends keyof EditorForm>(key: K, value: EditorForm[K]) => setForm((f) => (f ? { ...f, [key]: value } : f));
  const counter = descriptionCounter(form);
  const others = otherKeys(install.frontmatter).filter((o) => !removed.includes(o.key));
  const field = (label: string, key: "name" | "license" | "compatibility" | "argumentHint" | "model" | "agent") => (
    <Input label={label} value={form[key]} disabled={readOnly} onChange={(e) => set(key, e.target.value)} />
  );

  return (
    <div className="flex flex-col gap-4" data-testid="edit-tab">
      <div className="flex justify-end">
        <Button disabled={readOnly || !dirty || saving} onClick={() => void save()}>
          {saving ? "Saving…" : `Save ${SAVE_SHORTCUT}`}
        </Button>
      </div>
      {readOnly ? banner : null}
      {saveError ? <ErrorBox className="mt-0">{saveError}</ErrorBox> : null}
      {conflict ? (
        <ConflictBanner text="SKILL.md changed on disk since you opened it." onReload={() => void load()} onOverwrite={() => void overwrite()} />
      ) : null}
      <div className="flex items-center justify-between">
        <h3 className="font-bold">SKILL.md body</h3>
        <span className="flex gap-1">
          {(["split", "editor", "preview"] as const).map((v) => (
            <button
              key={v}
              type="button"
              aria-pressed={view === v}
              onClick={() => setView(v)}
              className={cx("rounded-sm border px-2 font-mono text-xs", view === v ? "border-cyan-500 bg-accent text-on-accent" : "border-gray-400")}
            >
              {v}
            </button>
          ))}
        </span>
      </div>
      <div className={cx("grid gap-3", view === "split" ? "grid-cols-2" : "grid-cols-1")}>
        {view !== "preview" ? (
          <TextArea aria-label="SKILL.md body" variant="code" rows={28} disabled={readOnly} value={body} onChange={(e) => setBody(e.target.value)} />
        ) : null}
        {view !== "editor" ? (
          <div className="edge overflow-auto rounded-md border-line p-3">
            <SkillMarkdown text={body} testId="edit-preview" />
          </div>
        ) : null}
      </div>
      <h3 className="font-bold">Metadata</h3>
      <fieldset disabled={readOnly} className="flex flex-col gap-3">
        {field("Name", "name")}
        <div>
          <Label>Description</Label>
          <TextArea aria-label="Description" rows={3} value={form.description} onChange={(e) => set("description", e.target.value)} />
          <p className={cx("mt-1 font-mono text-xs", counter.over ? "text-red-500" : "text-gray-500")}>{counter.text}</p>
        </div>
        {field("License", "license")}
        {field("Compatibility", "compatibility")}
        <Input label="Allowed tools" helperText="Comma or space separated" value={form.allowedTools} onChange={(e) => set("allowedTools", e.target.value)} />
        <div className="flex flex-col gap-1">
          <span className="flex items-center justify-between text-xs">
            Metadata
            <Button size="small" variant="secondary" onClick={() => set("metadata", [...form.metadata, { key: "", value: "" }])}>
              + Row
            </Button>
          </span>
          {form.metadata.map((row, i) => (
            <span key={i} className="flex gap-2">
              <Input
                placeholder="key"
                aria-label={`Metadata key ${i + 1}`}
                value={row.key}
                onChange={(e) => set("metadata", form.metadata.map((r, j) => (j === i ? { ...r, key: e.target.value } : r)))}
              />
              <Input
                placeholder="value"
                aria-label={`Metadata value ${i + 1}`}
                value={row.value}
                onChange={(e) => set("metadata", form.metadata.map((r, j) => (j === i ? { ...r, value: e.target.value } : r)))}
              />
              <Button size="small" variant="secondary" aria-label={`Remove metadata row ${i + 1}`} onClick={() => set("metadata", form.metadata.filter((_, j) => j !== i))}>
                ✕
              </Button>
            </span>
          ))}
        </div>
        <button type="button" className="text-left font-bold" onClick={() => setClaudeOpen((o) => !o)}>
          Claude Code {claudeOpen ? "▲" : "▼"}
        </button>
        {claudeOpen ? (
          <div className="flex flex-col gap-3">
            <Label>When to use</Label>
            <TextArea aria-label="When to use" rows={2} value={form.whenToUse} onChange={(e) => set("whenToUse", e.target.value)} />
            {field("Argument hint", "argumentHint")}
            <Switch
              label="Disable model invocation"
              description="Only invokable explicitly (/name), never chosen by the model"
              checked={form.disableModelInvocation}
              disabled={readOnly}
              onCheckedChange={(v) => set("disableModelInvocation", v)}
            />
            <Switch
              label="User invocable"
              description="Shows up as a /name slash command"
              checked={form.userInvocable}
              disabled={readOnly}
              onCheckedChange={(v) => set("userInvocable", v)}
            />
            {field("Model", "model")}
            <Select label="Effort" value={form.effort} onChange={(e) => set("effort", e.target.value)}>
              <option value="">—</option>
              {EFFORTS.map((v) => (
                <option key={v} value={v}>
                  {v}
                </option>
              ))}
            </Select>
            <Select label="Context" value={form.context} onChange={(e) => set("context", e.target.value)}>
              <option value="">—</option>
              {CONTEXTS.map((v) => (
                <option key={v} value={v}>
                  {v}
                </option>
              ))}
            </Select>
            {field("Agent", "agent")}
            <Label>Paths</Label>
            <TextArea aria-label="Paths" rows={2} placeholder="One path per line" value={form.paths} onChange={(e) => set("paths", e.target.value)} />
          </div>
        ) : null}
        {others.length > 0 ? (
          <div className="flex flex-col gap-1">
            <span className="text-xs font-bold">Other keys</span>
            {others.map((o) => (
              <span key={o.key} className="flex items-center justify-between font-mono text-xs">
                <span>
                  {o.key}: {JSON.stringify(o.value)}
                </span>
                <Button size="small" variant="secondary" onClick={() => setRemoved((r) => [...r, o.key])}>
                  Remove
                </Button>
              </span>
            ))}
          </div>
        ) : null}
      </fieldset>
    </div>
  );
}
