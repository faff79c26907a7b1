import { useEffect, useState } from "react";
import { Link } from "react-router-dom";
import { Button, Card, ErrorBox, Input, Select, Switch } from "@/components";
import { dialog, opener } from "@/platform";
import { skillsClient, useSkills } from "@/providers/skills";
import { errorText, type ExtraRoot } from "@/providers/skillsModel";
import { useWorkspace } from "@/providers/workspace";

const DEFAULT_FOLDER_AGENTS = ["gemini", "opencode", "cursor", "copilot"];
const CUSTOM = "__custom__";

interface Row {
  agentId: string;
  path: string;
  label: string;
  custom: boolean;
}

function rowsOf(roots: readonly ExtraRoot[], toolIds: readonly string[]): Row[] {
  return roots.map((r) => ({ agentId: r.agentId, path: r.path, label: r.label ?? "", custom: !toolIds.includes(r.agentId) }));
}

// The skills part of the settings: where each agent's skills are looked for and the live watch.
export function SkillsSettingsSection() {
  const { settings, saveSettings, roots } = useSkills();
  const { agentTools } = useWorkspace();
  const toolIds = agentTools.map((t) => t.id);
  const [rows, setRows] = useState<Row[]>(() => rowsOf(settings.extraRoots, toolIds));
  const [watchSaving, setWatchSaving] = useState(false);
  const [watchError, setWatchError] = useState<string | null>(null);
  const [saving, setSaving] = useState(false);
  const [saved, setSaved] = useState(false);
  const [folderError, setFolderError] = useState<string | null>(null);
  const [revealError, setRevealError] = useState<string | null>(null);

  useEffect(() => {
    setRows(rowsOf(settings.extraRoots, agentTools.map((t) => t.id)));
  }, [settings.extraRoots, agentTools]);

  const update = (index: number, change: Partial<Row>) => {
    setSaved(false);
    setRows((list) => list.map((r, i) => (i === index ? { ...r, ...change } : r)));
  };

  return (
    <div className="flex flex-col gap-6" data-testid="skills-settings">
      <p className="text-sm">
        Where the app looks for each agent's skills, and whether it watches those folders (plus Claude's and Codex's settings files) for live
        changes. <Link to="/skills" className="text-cyan-600 dark:text-cyan-500">Open Skills Manager</Link>
      </p>
      <Card>
        <Switch
          label="Watch for live changes"
          description="Pick up skills toggled, edited or installed outside the app without a manual refresh."
          checked={settings.watchEnabled}
          disabled={watchSaving}
          onCheckedChange={async (watchEnabled) => {
            setWatchSaving(true);
            setWatchError(null);
            try {
              await saveSettings({ ...settings, watchEnabled });
            } catch (failure) {
              setWatchError(errorText(failure));
            } finally {
              setWatchSaving(false);
            }
          }}
        />
        {watchError ? <ErrorBox>{watchError}</ErrorBox> : null}
      </Card>
      <Card>
        <h3 className="font-bold">Extra skill folders</h3>
        <p className="text-sm">
          Agents without a built-in folder (Gemini CLI, OpenCode, Cursor, Copilot, or a custom CLI) only show up here once you point at where their
          skills live.
        </p>
        <div className="mt-3 flex flex-col gap-3">
          {rows.map((row, i) => (
            <div key={i} className="flex flex-wrap items-end gap-2" data-testid="extra-root-row">
              <Select
                label="Agent"
                size="small"
                value={row.custom ? CUSTOM : row.agentId}
                onChange={(e) => (e.target.value === CUSTOM ? update(i, { custom: true, agentId: "" }) : update(i, { custom: false, agentId: e.target.value }))}
              >
                {agentTools.map((t) => (
                  <option key={t.id} value={t.id}>
                    {t.name}
                  </option>
                ))}
                <option value={CUSTOM}>Custom…</option>
              </Select>
              {row.custom ? <Input label="Agent id" placeholder="my-custom-cli" value={row.agentId} onChange={(e) => update(i, { agentId: e.target.value })} /> : null}
              <Input label="Path" placeholder="~/.gemini/skills" value={row.path} onChange={(e) => update(i, { path: e.target.value })} />
              <Input label="Label" placeholder="optional" value={row.label} onChange={(e) => update(i, { label: e.target.value })} />
              <Button
                size="small"
                variant="secondary"
                onClick={async () => {
                  const picked = await dialog.open({ directory: true }).catch(() => null);
                  if (typeof picked === "string") update(i, { path: picked });
                }}
              >
                Browse…
              </Button>
              {DEFAULT_FOLDER_AGENTS.includes(row.agentId) ? (
                <Button
                  size="small"
                  variant="secondary"
                  onClick={async () => {
                    setFolderError(null);
                    try {
                      const folder = await skillsClient.defaultRootFor(row.agentId);
                      if (folder) update(i, { path: folder });
                      else setFolderError(`No default skills folder known for '${row.agentId}'.`);
                    } catch (failure) {
                      setFolderError(errorText(failure));
                    }
                  }}
                >
                  Use default
                </Button>
              ) : null}
              <Button size="small" variant="secondary" onClick={() => setRows((list) => list.filter((_, j) => j !== i))}>
                Remove
              </Button>
            </div>
          ))}
          <div className="flex items-center gap-2">
            <Button size="small" variant="secondary" onClick={() => setRows((list) => [...list, { agentId: agentTools[0]?.id ?? "", path: "", label: "", custom: false }])}>
              Add folder
            </Button>
            <Button
              size="small"
              disabled={saving}
              onClick={async () => {
                setSaving(true);
                setSaved(false);
                setFolderError(null);
                try {
                  await saveSettings({
                    ...settings,
                    extraRoots: rows.map((r) => ({ agentId: r.agentId, path: r.path, ...(r.label ? { label: r.label } : {}) })),
                  });
                  setSaved(true);
                } catch (failure) {
                  setFolderError(errorText(failure));
                } finally {
                  setSaving(false);
                }
              }}
            >
              {saving ? "Saving…" : "Save folders"}
            </Button>
            {saved ? <span className="text-sm text-green-600">Saved.</span> : null}
          </div>
          {folderError ? <ErrorBox className="mt-0">{folderError}</ErrorBox> : null}
        </div>
      </Card>
      <Card>
        <h3 className="font-bold">Discovered skill folders</h3>
        {/* The table fits its card at any window width: a label or path breaks anywhere (a folder
            path has no spaces to break at), the short columns keep their words and a gap apart. */}
        <table className="mt-2 w-full text-sm [&_td]:py-1 [&_td:not(:last-child)]:pr-3 [&_th:not(:last-child)]:pr-3">
          <thead>
            <tr className="text-left font-mono text-xs text-gray-500">
              <th>Label</th>
              <th>Path</th>
              <th className="whitespace-nowrap">Kind</th>
              <th className="whitespace-nowrap">Exists</th>
              <th className="whitespace-nowrap">Writable</th>
              <th />
            </tr>
          </thead>
          <tbody>
            {roots.map((r) => (
              <tr key={r.id} className="border-t border-line">
                <td className="[overflow-wrap:anywhere]">{r.label}</td>
                <td className="font-mono text-xs [overflow-wrap:anywhere]">{r.path}</td>
                <td>{r.kind}</td>
                <td>{r.exists ? "✓" : "✗"}</td>
                <td>{r.writable ? "✓" : "✗"}</td>
                <td className="text-right">
                  <Button
                    size="small"
                    variant="secondary"
                    disabled={!r.exists}
                    onClick={() => {
                      setRevealError(null);
                      opener.openPath(r.path).catch((failure: unknown) => setRevealError(errorText(failure)));
                    }}
                  >
                    Reveal
                  </Button>
                </td>
              </tr>
            ))}
          </tbody>
        </table>
        {revealError ? <ErrorBox>{revealError}</ErrorBox> : null}
      </Card>
    </div>
  );
}
