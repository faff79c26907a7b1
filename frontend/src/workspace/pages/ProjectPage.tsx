// One project: its state, actions, messages and the table of its agents, terminals and commands.
import { useEffect, useMemo, useState } from "react";
import { useLocation, useNavigate, useParams } from "react-router-dom";
import { Button, Input } from "@/components/forms";
import { PageContainer } from "@/components/layout";
import { ErrorBox } from "@/components/status";
import { useWorkspace, type ProjectView } from "@/providers/workspace";
import {
  aggregateState,
  allRows,
  endedBadly,
  isProcessLive,
  processRows,
  relativeTime,
  rowStatus,
  startSummary,
  corvexaNotice,
  type ProcessRow,
  type RowKind,
  type Tone,
} from "../rules";
import { StateDot } from "../StateDot";
import { requestTerminalFocus as markStart } from "@/shell/sidebar/focusMarks";
import { CommandForm } from "./CommandForm";
import * as core from "./actions";

export const PROJECT_NOT_FOUND = "Project not found — it may have been removed.";

const toneClass: Record<Tone, string> = { ok: "text-green-600", warn: "text-amber-600", err: "text-red-600", dim: "text-gray-500" };
const filters: { label: string; kind: RowKind | null }[] = [
  { label: "ALL", kind: null },
  { label: "COMMANDS", kind: "command" },
  { label: "AGENTS", kind: "agent" },
  { label: "TERMINALS", kind: "terminal" },
];

export default function ProjectPage() {
  const { projectId } = useParams();
  const ws = useWorkspace();
  const project = ws.projects.find((p) => p.id === projectId);
  if (!project) return <PageContainer>{PROJECT_NOT_FOUND}</PageContainer>;
  return <ProjectBody key={project.id} project={project} />;
}

function ProjectBody({ project }: { project: ProjectView }) {
  const ws = useWorkspace();
  const { processes, busy, run, refresh, setNotice } = ws;
  const navigate = useNavigate();
  const [filter, setFilter] = useState<RowKind | null>(null);
  const [formOpen, setFormOpen] = useState<{ editing: string | null } | null>(null);
  const [renaming, setRenaming] = useState<string | null>(null);
  const location = useLocation();

  // The sidebar asks for the form through the history entry; the request is dropped once taken so
  // that going back and forth does not reopen it.
  useEffect(() => {
    const request = location.state as { addCommand?: boolean; editCommand?: string } | null;
    if (!request || (!request.addCommand && !request.editCommand)) return;
    const editable = request.editCommand && project.commands.find((c) => c.id === request.editCommand && c.source !== "corvexa");
    if (request.addCommand) setFormOpen({ editing: null });
    else if (editable) setFormOpen({ editing: editable.id });
    navigate(location.pathname, { replace: true, state: null });
  }, [location.state, location.pathname, navigate, project.commands]);
  const rows = useMemo(() => processRows({ project, sessions: ws.sessions }), [project, ws.sessions]);
  const flat = allRows(rows);
  const records = flat.map((row) => (row.processId ? processes[row.processId] : undefined));
  const anyActive = records.some(isProcessLive);
  const state = aggregateState(records);
  const lastStart = records.map((p) => p?.startedAt).filter((t): t is string => Boolean(t)).sort().at(-1);
  const shown = filter ? rows.filter((row) => row.kind === filter) : rows;
  const missing = project.dirMissing;
  const open = (row: ProcessRow) =>
    navigate(row.commandId ? `/projects/${project.id}/command/${row.commandId}` : `/projects/${project.id}/session/${row.sessionId}`);

  const startAll = () =>
    run(async () => {
      setNotice(startSummary(await core.projectStart(project.id)));
      await refresh();
    });
  const sync = () =>
    run(async () => {
      setNotice(corvexaNotice(await core.projectSyncCorvexa(project.id)));
      await refresh();
    });
  const remove = () =>
    run(async () => {
      const ok = await core.confirmWarning(
        `Remove project "${project.name}"? Running processes will be stopped and its sessions removed. Nothing on disk is deleted.`,
        "Remove project",
      );
      if (!ok) return;
      await core.projectRemove(project.id);
      await refresh();
      navigate("/projects");
    });
  const saveName = () =>
    run(async () => {
      await core.projectRename(project.id, renaming!.trim());
      setRenaming(null);
      await refresh();
    });

  return (
    <PageContainer>
      <div className="flex items-start justify-between gap-4" data-testid="project-header">
        <div className="min-w-0">
          <div className="flex items-center gap-3">
            {renaming === null ? (
              <h1 className="text-2xl font-semibold" title="Double-click to rename" onDoubleClick={() => setRenaming(project.name)}>
                {project.name}
              </h1>
            ) : (
              <span className="flex items-center gap-2">
                <Input value={renaming} autoFocus onChange={(e) => setRenaming(e.target.value)} onKeyDown={(e) => e.key === "Escape" && setRenaming(null)} />
                <Button size="small" disabled={busy || renaming.trim() === ""} onClick={() => void saveName()}>
                  Save
                </Button>
                <Button size="small" variant="secondary" onClick={() => setRenaming(null)}>
                  Cancel
                </Button>
              </span>
            )}
            <span className="flex items-center gap-1 rounded border px-2 py-0.5 text-xs" data-testid="project-state">
              <StateDot state={state === "stopped" ? null : state} />
              {state.toUpperCase()}
            </span>
            {project.corvexaChanged && (
              <Button size="small" variant="warning" disabled={busy} onClick={() => void sync()}>
                Sync corvexa.yml (changed)
              </Button>
            )}
          </div>
          <div className="text-sm text-gray-500">{project.path}</div>
        </div>
        <div className="flex gap-2">
          {anyActive ? (
            <Button variant="danger" disabled={busy} onClick={() => void run(() => core.projectStop(project.id))}>
              ■ Stop All
            </Button>
          ) : (
            <Button disabled={busy || missing} onClick={() => void startAll()}>
              ▶ Start All
            </Button>
          )}
          {project.corvexaPresent && (
            <Button variant="secondary" disabled={busy} onClick={() => void sync()}>
              Sync corvexa.yml
            </Button>
          )}
          <Button variant="secondary" className="text-red-600" disabled={busy} onClick={() => void remove()}>
            Remove Project
          </Button>
        </div>
      </div>

      <div className="my-3 flex gap-6 text-xs" data-testid="project-figures">
        <span>
          PROCESSES {records.filter(isProcessLive).length}/{flat.length} RUNNING
        </span>
        <span>LAST RUN {relativeTime(lastStart)}</span>
        {project.branch && <span>BRANCH {project.branch}</span>}
      </div>

      {missing && (
        <ErrorBox className="mb-2">
          Project directory is missing: {project.path}. It may have been moved or deleted — commands cannot run until it is back.
        </ErrorBox>
      )}
      {ws.error && <ErrorBox className="mb-2">{ws.error}</ErrorBox>}
      {ws.notice && (
        <div className="mb-2 rounded border border-amber-500 px-3 py-2 text-sm text-amber-700" data-testid="workspace-notice">
          {ws.notice}
        </div>
      )}

      <div className="my-2 flex items-center gap-2" role="tablist">
        {filters.map(({ label, kind }) => (
          <Button key={label} size="small" variant={filter === kind ? "primary" : "secondary"} onClick={() => setFilter(kind)}>
            {label} · {kind ? rows.filter((r) => r.kind === kind).length : rows.length}
          </Button>
        ))}
        <Button size="small" variant="secondary" disabled={missing} onClick={() => setFormOpen(formOpen ? null : { editing: null })}>
          + ADD PROCESS: Command…
        </Button>
      </div>

      {formOpen && (
        <CommandForm
          key={formOpen.editing ?? "new"}
          busy={busy}
          stored={formOpen.editing ? project.commands.find((c) => c.id === formOpen.editing) : null}
          onCancel={() => setFormOpen(null)}
          onSave={(def) =>
            void run(async () => {
              if (formOpen.editing) await core.commandUpdate(project.id, def);
              else await core.commandAdd(project.id, def);
              setFormOpen(null);
              await refresh();
            })
          }
        />
      )}

      {shown.length === 0 ? (
        <p className="mt-4 text-sm text-gray-500">{rows.length === 0 ? "No processes yet — add a command, agent or terminal." : "Nothing matches this filter."}</p>
      ) : (
        <table className="mt-2 w-full text-left text-sm" data-testid="process-table">
          <thead>
            <tr className="text-xs text-gray-500">
              <th>TYPE</th>
              <th>NAME</th>
              <th>COMMAND</th>
              <th>STATUS</th>
              <th>ACTIONS</th>
            </tr>
          </thead>
          <tbody>
            {allRowsOf(shown).map(({ row, child }) => (
              <Row
                key={row.key}
                row={row}
                child={child}
                project={project}
                onOpen={() => open(row)}
                onEdit={() => setFormOpen({ editing: row.commandId! })}
              />
            ))}
          </tbody>
        </table>
      )}
    </PageContainer>
  );
}

function allRowsOf(rows: ProcessRow[]): { row: ProcessRow; child: boolean }[] {
  return rows.flatMap((row) => [{ row, child: false }, ...row.children.map((c) => ({ row: c, child: true }))]);
}

function Row({ row, child, project, onOpen, onEdit }: { row: ProcessRow; child: boolean; project: ProjectView; onOpen: () => void; onEdit: () => void }) {
  const { processes, unread, busy, run, refresh } = useWorkspace();
  const process = row.processId ? processes[row.processId] : undefined;
  const status = rowStatus(row, process);
  const live = isProcessLive(process);
  const command = row.commandId ? project.commands.find((c) => c.id === row.commandId) : undefined;
  const untrusted = command !== undefined && !command.trusted;
  const failed = endedBadly(process);
  const edge = failed ? "border-l-red-500" : live ? "border-l-green-500" : "border-l-transparent";
  const start = () =>
    run(async () => {
      if (!row.commandId) return;
      if (row.processId) markStart(row.processId);
      await core.commandStart(project.id, row.commandId);
      onOpen();
    });
  const remove = () =>
    run(async () => {
      if (!command) return;
      const question = `Delete "${command.name}"?${live ? " Its running process will be stopped." : ""}`;
      if (!(await core.confirmWarning(question, "Delete command"))) return;
      await core.commandDelete(project.id, command.id);
      await refresh();
    });
  return (
    <tr className={`border-l-4 ${edge}`} data-testid={`row-${row.key}`}>
      <td className="font-mono text-xs">{row.typeLabel}</td>
      <td>
        <button className="flex items-center gap-2" title="Open" onClick={onOpen}>
          {child && "↳ "}
          <StateDot state={process?.lifecycleState} />
          {row.name}
          {row.processId && unread[row.processId] && <span className="text-xs text-cyan-600">New output</span>}
          {command?.source === "corvexa" && <span className="rounded bg-gray-200 px-1 text-[10px]">CORVEXA</span>}
          {command?.source === "agent" && <span className="rounded bg-gray-200 px-1 text-[10px]">AGENT</span>}
          {untrusted && <span className="rounded bg-amber-200 px-1 text-[10px]">UNTRUSTED</span>}
        </button>
      </td>
      <td className="font-mono text-xs">{row.text}</td>
      <td className={toneClass[status.tone]} data-testid="row-status">
        {status.text}
      </td>
      <td className="flex gap-1">
        {untrusted && !live && (
          <Button
            size="small"
            variant="warning"
            disabled={busy}
            onClick={() =>
              void run(async () => {
                await core.commandTrust(project.id, command!.id);
                await refresh();
              })
            }
          >
            TRUST
          </Button>
        )}
        {live ? (
          <Button size="small" variant="danger" disabled={busy} onClick={() => void run(() => core.commandStop(row.commandId!))}>
            STOP
          </Button>
        ) : (
          row.commandId && (
            <Button size="small" disabled={busy || project.dirMissing || untrusted} onClick={() => void start()}>
              {failed ? "RETRY" : "START"}
            </Button>
          )
        )}
        {command && (
          <>
            <Button
              size="small"
              variant="secondary"
              disabled={busy || command.source === "corvexa"}
              title={command.source === "corvexa" ? "Defined in corvexa.yml — edit the file, then sync" : undefined}
              onClick={onEdit}
            >
              Edit…
            </Button>
            <Button size="small" variant="secondary" className="text-red-600" disabled={busy} onClick={() => void remove()}>
              Delete command
            </Button>
          </>
        )}
      </td>
    </tr>
  );
}
