// The Agent Tools panel of the project page: enable, edit, probe, delete and add agent tools.
import { useState } from "react";
import { Button, Checkbox, Input } from "@/components/forms";
import { Badge } from "@/components/status";
import { useWorkspace, type AgentTool } from "@/providers/workspace";
import { defaultAttachmentTemplate, joinArgs, probeBadge, splitArgs } from "./display";
import { agentToolAdd, agentToolDelete, agentToolUpdate } from "./commands";

const TEMPLATE_HELP =
  "How an attached file is inserted into the prompt: {path} = shell-quoted path, {escapedPath} = backslash-escaped, {rawPath} = as-is. Blank = default.";

interface Draft {
  command: string;
  args: string;
  template: string;
}

function storedDraft(tool: AgentTool): Draft {
  return { command: tool.command, args: joinArgs(tool.args), template: tool.attachmentTemplate ?? "" };
}

function sameDraft(a: Draft, b: Draft): boolean {
  return a.command === b.command && a.args === b.args && a.template === b.template;
}

export interface AgentToolsPanelProps {
  onClose?: () => void;
}

export function AgentToolsPanel({ onClose }: AgentToolsPanelProps) {
  const { agentTools, probes, busy, run, setAgentTools, probeTool } = useWorkspace();
  const [drafts, setDrafts] = useState<Record<string, Draft>>({});
  const [newName, setNewName] = useState("");
  const [newCommand, setNewCommand] = useState("");
  const [newArgs, setNewArgs] = useState("");

  const dropDraft = (toolId: string) =>
    setDrafts((old) => {
      const { [toolId]: _, ...rest } = old;
      return rest;
    });

  const update = (tool: AgentTool) =>
    run(async () => {
      setAgentTools(await agentToolUpdate(tool));
      void probeTool(tool.id);
    });

  const save = (tool: AgentTool, draft: Draft) => {
    dropDraft(tool.id);
    const template = draft.template.trim();
    void update({ ...tool, command: draft.command.trim(), args: splitArgs(draft.args), attachmentTemplate: template === "" ? null : template });
  };

  const remove = (tool: AgentTool) =>
    void run(async () => {
      setAgentTools(await agentToolDelete(tool.id));
    });

  const add = () => {
    const [name, command, args] = [newName.trim(), newCommand.trim(), splitArgs(newArgs)];
    setNewName("");
    setNewCommand("");
    setNewArgs("");
    void run(async () => {
      const tools = await agentToolAdd(name, command, args);
      setAgentTools(tools);
      for (const tool of tools) if (!(tool.id in probes)) void probeTool(tool.id);
    });
  };

  return (
    <section aria-label="Agent Tools" className="edge flex flex-col gap-3 rounded-sm border-gray-300 p-4 dark:border-line">
      <div className="flex items-center justify-between">
        <h2 className="text-sm font-bold uppercase tracking-wide">Agent Tools</h2>
        {onClose ? (
          <Button size="small" variant="secondary" aria-label="Close Agent Tools" onClick={onClose}>
            ✕
          </Button>
        ) : null}
      </div>
      <ul className="flex flex-col gap-2">
        {agentTools.map((tool) => {
          const stored = storedDraft(tool);
          const draft = drafts[tool.id] ?? stored;
          const edit = (change: Partial<Draft>) => setDrafts((old) => ({ ...old, [tool.id]: { ...draft, ...change } }));
          const probe = probes[tool.id];
          const badge = probeBadge(probe);
          return (
            <li key={tool.id} data-agent-tool={tool.id} className="flex flex-wrap items-center gap-2">
              <Checkbox
                className="w-40"
                label={tool.name}
                checked={tool.enabled}
                disabled={busy}
                onChange={(event) => void update({ ...tool, enabled: event.target.checked })}
              />
              <Badge variant={badge.variant}>{badge.label}</Badge>
              {probe?.version ? (
                <span className="max-w-40 truncate font-mono text-xs text-gray-500" title={probe.version}>
                  {probe.version}
                </span>
              ) : null}
              <Input
                aria-label={`${tool.name} command`}
                placeholder="executable"
                value={draft.command}
                disabled={busy}
                onChange={(event) => edit({ command: event.target.value })}
              />
              <Input
                aria-label={`${tool.name} arguments`}
                placeholder="default args"
                value={draft.args}
                disabled={busy}
                onChange={(event) => edit({ args: event.target.value })}
              />
              <Input
                aria-label={`${tool.name} attachment template`}
                placeholder={defaultAttachmentTemplate(tool.id)}
                title={TEMPLATE_HELP}
                value={draft.template}
                disabled={busy}
                onChange={(event) => edit({ template: event.target.value })}
              />
              {!sameDraft(draft, stored) ? (
                <Button size="small" disabled={busy || draft.command.trim() === ""} onClick={() => save(tool, draft)}>
                  Save
                </Button>
              ) : null}
              <Button size="small" variant="secondary" disabled={busy} onClick={() => void probeTool(tool.id)}>
                Probe
              </Button>
              {!tool.builtin ? (
                <Button size="small" variant="secondary" aria-label={`Delete ${tool.name}`} disabled={busy} onClick={() => remove(tool)}>
                  ✕
                </Button>
              ) : null}
            </li>
          );
        })}
      </ul>
      <div className="flex flex-wrap items-end gap-2">
        <Input label="Custom agent" placeholder="Name" value={newName} disabled={busy} onChange={(event) => setNewName(event.target.value)} />
        <Input
          aria-label="Custom agent command"
          placeholder="executable"
          value={newCommand}
          disabled={busy}
          onChange={(event) => setNewCommand(event.target.value)}
        />
        <Input
          aria-label="Custom agent arguments"
          placeholder="default args"
          value={newArgs}
          disabled={busy}
          onChange={(event) => setNewArgs(event.target.value)}
        />
        <Button size="small" disabled={busy || newName.trim() === "" || newCommand.trim() === ""} onClick={add}>
          Add
        </Button>
      </div>
      <p className="text-xs text-gray-500">
        Files dropped, pasted or attached to an agent session are inserted into its prompt as paths. The last field per tool controls the
        format: <code>{"{path}"}</code> (shell-quoted, default), <code>{"{escapedPath}"}</code> or <code>{"{rawPath}"}</code> — e.g.{" "}
        <code>{"@{escapedPath}"}</code> for Gemini CLI.
      </p>
    </section>
  );
}
