// Adds a command, or edits one: the stored command's fields stay unless the form shows them.
import { useState } from "react";
import { Button, Checkbox, Input, Label, TextArea } from "@/components/forms";
import type { CommandView } from "@/providers/workspace";
import { envToText, parseEnvText, parseWatchText } from "../rules";

export interface CommandFormValues {
  name: string;
  command: string;
  cwd: string;
  env: string;
  watch: string;
  autoStart: boolean;
  autoRestart: boolean;
}

export function formValuesOf(command?: CommandView | null): CommandFormValues {
  if (!command) return { name: "", command: "", cwd: "", env: "", watch: "", autoStart: true, autoRestart: false };
  return {
    name: command.name,
    command: command.command,
    cwd: command.cwd ?? "",
    env: envToText(command.env),
    watch: (command.restartWhenChanged ?? []).join("\n"),
    autoStart: command.autoStart ?? false,
    autoRestart: command.autoRestart ?? false,
  };
}

/** The definition sent to the core: the stored command (when editing) overlaid with the form. */
export function definitionOf(values: CommandFormValues, stored?: CommandView | null): Partial<CommandView> {
  const cwd = values.cwd.trim();
  return {
    ...(stored ?? { id: "", source: "local" }),
    name: values.name.trim(),
    command: values.command.trim(),
    cwd: cwd === "" ? null : cwd,
    env: parseEnvText(values.env),
    restartWhenChanged: parseWatchText(values.watch),
    autoStart: values.autoStart,
    autoRestart: values.autoRestart,
  };
}

export function CommandForm({
  stored,
  busy,
  onSave,
  onCancel,
}: {
  stored?: CommandView | null;
  busy: boolean;
  onSave: (def: Partial<CommandView>) => void;
  onCancel: () => void;
}) {
  const [values, setValues] = useState(() => formValuesOf(stored));
  const set = <K extends keyof CommandFormValues>(key: K, value: CommandFormValues[K]) => setValues((old) => ({ ...old, [key]: value }));
  const ready = values.name.trim() !== "" && values.command.trim() !== "" && !busy;
  return (
    <form
      className="flex flex-col gap-3 rounded border p-3"
      onSubmit={(event) => {
        event.preventDefault();
        if (ready) onSave(definitionOf(values, stored));
      }}
    >
      <Label htmlFor="command-name">Name</Label>
      <Input id="command-name" placeholder="Web" value={values.name} onChange={(e) => set("name", e.target.value)} />
      <Label htmlFor="command-cwd">Working directory (optional, relative to project)</Label>
      <Input id="command-cwd" placeholder="." value={values.cwd} onChange={(e) => set("cwd", e.target.value)} />
      <Label htmlFor="command-line">Command</Label>
      <Input id="command-line" placeholder="npm run dev" value={values.command} onChange={(e) => set("command", e.target.value)} />
      <Label htmlFor="command-env">
        Environment variables <span className="text-xs">(KEY=value, one per line)</span>
      </Label>
      <TextArea id="command-env" rows={3} placeholder={"PORT=3000\nNODE_ENV=development"} value={values.env} onChange={(e) => set("env", e.target.value)} />
      <Label htmlFor="command-watch">
        Restart when files change <span className="text-xs">(globs, one per line)</span>
      </Label>
      <TextArea id="command-watch" rows={3} placeholder={"src/**/*.ts\nconfig/*.json"} value={values.watch} onChange={(e) => set("watch", e.target.value)} />
      <Checkbox label="Start with project" checked={values.autoStart} onChange={(e) => set("autoStart", e.target.checked)} />
      <Checkbox label="Auto-restart on crash" checked={values.autoRestart} onChange={(e) => set("autoRestart", e.target.checked)} />
      <div className="flex gap-2">
        <Button type="button" variant="secondary" onClick={onCancel}>
          Cancel
        </Button>
        <Button type="submit" disabled={!ready}>
          {stored ? "Save" : "Add"}
        </Button>
      </div>
    </form>
  );
}
