// One project: its state, actions, messages and the table of its agents, terminals and commands.
import { useCallback, useEffect, useMemo, useState, type ReactNode } from "react";
import { useLocation, useNavigate, useParams } from "react-router-dom";
import { Button, Input } from "@/components/forms";
import { PointerLayer } from "@/components/PointerLayer";
import { PageContainer } from "@/components/layout";
import { ErrorBox } from "@/components/status";
import { useWorkspace, type ProjectView } from "@/providers/workspace";
import { editorName, useEditor } from "@/state/settings";
import { attentionCount, processRows, sessionActivity, type ProcessRow } from "@/workspace/tree/model";
import {
  aggregateState,
  commandPath,
  sessionPath,
  allRows,
  endedBadly,
  isProcessLive,
  lastRunTime,
  relativeTime,
  rowStatus,
  startSummary,
  corvexaNotice,
  type RowKind,
  type Tone,
} from "../rules";
import { StateDot } from "../StateDot";
import { requestTerminalFocus as markStart } from "@/state/focusMarks";
import { AgentToolsPanel, activityDisplay, agentMarkClass, toolSelectable } from "../agents";
import { CommandForm } from "./CommandForm";
import { MenuHeading, MenuItem, MenuSeparator, ProbeBadge, menuClass, menuProps, rowMenuPosition, useMenuDismiss } from "./menu";
import * as core from "./actions";

export const PROJECT_NOT_FOUND = "Project not found — it may have been removed.";
// The fixed width of a row's TRUST and START/STOP/RETRY slots.
const ACTION_SLOT = "w-[4.75rem] shrink-0";
const BADGE = "rounded bg-badge px-1 text-[10px] text-badge-ink";

function RowBadge({ className, children }: { className: string; children: string }) {
  return (
    <span data-row-badge className={`whitespace-nowrap ${className}`}>
      {children}
    </span>
  );
}

export const CORVEXA_EDIT_HINT = "Defined in corvexa.yml — edit the file, then sync";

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

// A menu that drops down under its button and closes on any press outside both.
function Dropdown({
  id,
  label,
  disabled,
  align,
  onOpen,
  children,
}: {
  id: string;
  label: string;
  disabled?: boolean;
  align: "left" | "right";
  onOpen?: () => void;
  children: (close: () => void) => ReactNode;
}) {
  const [open, setOpen] = useState(false);
  const close = useCallback(() => setOpen(false), []);
  useMenuDismiss(open, close, { opener: id });
  return (
    <span className="relative">
      <Button
        size="small"
        variant="secondary"
        className="whitespace-nowrap"
        disabled={disabled}
        data-menu-opener={id}
        aria-haspopup="menu"
        aria-expanded={open}
        onClick={() => {
          if (!open) onOpen?.();
          setOpen(!open);
        }}
      >
        {label}
      </Button>
      {open && !disabled && (
        <div {...menuProps} className={`absolute top-full mt-1 ${align === "right" ? "right-0" : "left-0"} ${menuClass}`}>
          {children(close)}
        </div>
      )}
    </span>
  );
}

function ProjectBody({ project }: { project: ProjectView }) {
  const ws = useWorkspace();
  const { processes, busy, run, refresh, setNotice } = ws;
  const navigate = useNavigate();
  const editor = useEditor();
  const [filter, setFilter] = useState<RowKind | null>(null);
  const [formOpen, setFormOpen] = useState<{ editing: string | null } | null>(null);
  const [renaming, setRenaming] = useState<string | null>(null);
  const [showTools, setShowTools] = useState(false);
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
  const { sessions, activities, agentTools } = ws;
  const rows = useMemo(() => {
    const activityTitles = Object.fromEntries(sessions.map((s) => [s.id, sessionActivity(s, processes, activities)?.title]));
    return processRows(project, sessions, activityTitles, agentTools);
  }, [project, sessions, processes, activities, agentTools]);
  const flat = allRows(rows);
  const records = flat.map((row) => (row.processId ? processes[row.processId] : undefined));
  const anyActive = records.some(isProcessLive);
  const state = aggregateState(records);
  const waiting = attentionCount(project, sessions, processes, activities);
  const lastStart = lastRunTime(
    records.map((p) => p?.startedAt),
    sessions.filter((s) => s.projectId === project.id),
  );
  const shown = filter ? rows.filter((row) => row.kind === filter) : rows;
  const missing = project.dirMissing;
  const open = (row: ProcessRow) =>
    navigate(row.commandId ? commandPath(project.id, row.commandId) : sessionPath(project.id, row.sessionId!));

  const startAll = (restart: boolean) =>
    run(async () => {
      setNotice(startSummary(await (restart ? core.projectRestart(project.id) : core.projectStart(project.id))));
      await refresh();
    });
  const sync = () =>
    run(async () => {
      setNotice(corvexaNotice(await core.projectSyncCorvexa(project.id)));
      await refresh();
    });
  const openFolder = () =>
    run(async () => {
      try {
        await core.openFolder(project.path);
      } catch (failure) {
        setNotice(failure instanceof Error ? failure.message : String(failure));
      }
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
  const createSession = (kind: core.SessionKind, agentToolId: string | null) =>
    run(() => core.createSessionAndOpen(project.id, kind, agentToolId, navigate, refresh));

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
              {waiting > 0 && state !== "error" ? `${waiting} ${waiting === 1 ? "NEEDS" : "NEED"} ATTENTION` : state.toUpperCase()}
            </span>
            {project.corvexaChanged && (
              <Button size="small" variant="warning" disabled={busy} onClick={() => void sync()}>
                Sync corvexa.yml (changed)
              </Button>
            )}
          </div>
          <div className="text-sm text-gray-500">{project.path}</div>
        </div>
        <div className="flex items-start gap-2">
          {anyActive ? (
            <Button variant="danger" className="whitespace-nowrap" disabled={busy} onClick={() => void run(() => core.projectStop(project.id))}>
              ■ Stop All
            </Button>
          ) : (
            <Button className="whitespace-nowrap" disabled={busy || missing} onClick={() => void startAll(false)}>
              ▶ Start All
            </Button>
          )}
          <Dropdown id="project-actions" label="⋯ Actions" align="right">
            {(close) => {
              const choose = (action: () => unknown) => () => {
                close();
                void action();
              };
              return (
                <>
                  <MenuItem disabled={busy || missing || !anyActive} onSelect={choose(() => startAll(true))}>
                    Restart Project
                  </MenuItem>
                  {project.corvexaPresent && (
                    <MenuItem disabled={busy} onSelect={choose(sync)}>
                      Sync corvexa.yml
                    </MenuItem>
                  )}
                  <MenuItem disabled={busy || missing} onSelect={choose(openFolder)}>
                    Open Project Folder
                  </MenuItem>
                  <MenuItem disabled={busy || missing} onSelect={choose(() => run(() => core.projectOpenInEditor(project.id, editor)))}>
                    Open in {editorName(editor)}
                  </MenuItem>
                  <MenuSeparator />
                  <MenuItem onSelect={choose(() => setRenaming(project.name))}>Rename Project…</MenuItem>
                  <MenuItem onSelect={choose(() => setShowTools(!showTools))}>{showTools ? "Hide Agent Tools" : "Agent Tools…"}</MenuItem>
                  <MenuSeparator />
                  <MenuItem danger disabled={busy} onSelect={choose(remove)}>
                    Remove Project
                  </MenuItem>
                </>
              );
            }}
          </Dropdown>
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

      {showTools && (
        <div className="mb-3">
          <AgentToolsPanel onClose={() => setShowTools(false)} />
        </div>
      )}

      {/* In a narrow window whole tabs move to the next line; no label breaks inside itself. */}
      <div className="my-2 flex flex-wrap items-center gap-2">
        <div className="flex flex-wrap gap-2" role="tablist">
          {filters.map(({ label, kind }) => (
            <Button key={label} size="small" role="tab" className="whitespace-nowrap" aria-selected={filter === kind} variant={filter === kind ? "primary" : "secondary"} onClick={() => setFilter(kind)}>
              {label} · {kind ? rows.filter((r) => r.kind === kind).length : rows.length}
            </Button>
          ))}
        </div>
        <Dropdown id="add-process" label="+ ADD PROCESS" align="left" disabled={missing} onOpen={() => void ws.recheckTools()}>
          {(close) => (
            <AddProcessEntries
              busy={busy}
              close={close}
              onCommand={() => setFormOpen(formOpen ? null : { editing: null })}
              onTerminal={() => void createSession("terminal", null)}
              onAgent={(toolId) => void createSession("agent", toolId)}
            />
          )}
        </Dropdown>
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
        // Cells get room between them. The command column takes what the others leave and cuts its
        // text (the whole text on hover), so at the smallest window the row actions stay in view;
        // the table scrolls on its own only should even that not fit.
        <div className="@container mt-2 overflow-x-auto">
        <table className="w-full text-left text-sm [&_td]:pr-3 [&_td]:align-middle [&_th]:pr-3 [&_th]:whitespace-nowrap" data-testid="process-table">
          <thead>
            <tr className="text-xs text-gray-500">
              <th>TYPE</th>
              <th>NAME</th>
              <th className="w-full">COMMAND</th>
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
        </div>
      )}
    </PageContainer>
  );
}

function AddProcessEntries({
  busy,
  close,
  onCommand,
  onTerminal,
  onAgent,
}: {
  busy: boolean;
  close: () => void;
  onCommand: () => void;
  onTerminal: () => void;
  onAgent: (toolId: string) => void;
}) {
  const { agentTools, probes, recheckTools, rechecking } = useWorkspace();
  const choose = (action: () => void) => () => {
    close();
    action();
  };
  const enabled = agentTools.filter((tool) => tool.enabled !== false);
  return (
    <>
      <MenuItem onSelect={choose(onCommand)}>Command…</MenuItem>
      <MenuItem disabled={busy} onSelect={choose(onTerminal)}>
        Terminal
      </MenuItem>
      <MenuSeparator />
      <div className="flex items-center justify-between pr-2">
        <MenuHeading>Agent</MenuHeading>
        <button
          type="button"
          className="text-[10px] text-gray-500 underline disabled:opacity-50"
          title="Re-check which agent CLIs are installed"
          disabled={rechecking}
          onClick={() => void recheckTools(true)}
        >
          {rechecking ? "Checking…" : "Re-check"}
        </button>
      </div>
      {enabled.map((tool) => (
        <MenuItem key={tool.id} disabled={busy || !toolSelectable(probes[tool.id])} onSelect={choose(() => onAgent(tool.id))}>
          <span>{tool.name}</span>
          <ProbeBadge probe={probes[tool.id]} />
        </MenuItem>
      ))}
    </>
  );
}

function allRowsOf(rows: ProcessRow[]): { row: ProcessRow; child: boolean }[] {
  return rows.flatMap((row) => [{ row, child: false }, ...row.children.map((c) => ({ row: c, child: true }))]);
}

function Row({ row, child, project, onOpen, onEdit }: { row: ProcessRow; child: boolean; project: ProjectView; onOpen: () => void; onEdit: () => void }) {
  const { processes, sessions, activities, unread, busy, run, refresh } = useWorkspace();
  const [menuAt, setMenuAt] = useState<{ left: number; top: number } | null>(null);
  const closeMenu = useCallback(() => setMenuAt(null), []);
  useMenuDismiss(menuAt !== null, closeMenu, { escape: true, opener: row.key });
  const process = row.processId ? processes[row.processId] : undefined;
  const session = row.sessionId ? sessions.find((s) => s.id === row.sessionId) : undefined;
  const status = rowStatus(row, process, activityDisplay(session ? sessionActivity(session, processes, activities) : null));
  const live = isProcessLive(process);
  const command = row.commandId ? project.commands.find((c) => c.id === row.commandId) : undefined;
  const untrusted = command !== undefined && !command.trusted;
  const failed = endedBadly(process);
  const edge = failed ? "border-l-red-500" : live ? "border-l-green-500" : "border-l-transparent";

  const start = () =>
    run(async () => {
      if (row.processId) markStart(row.processId);
      if (command) await core.commandStart(project.id, command.id);
      else if (session) {
        await core.sessionStart(session.id);
        await refresh();
      } else return;
      onOpen();
    });
  const stop = () => run(() => (command ? core.commandStop(command.id) : session ? core.sessionStop(session.id) : Promise.resolve()));
  const restart = () =>
    run(async () => {
      if (command) await core.commandRestart(project.id, command.id);
      else if (session) {
        await core.sessionRestart(session.id);
        await refresh();
      }
    });
  const trust = () =>
    run(async () => {
      await core.commandTrust(project.id, command!.id);
      await refresh();
    });
  const remove = () =>
    run(async () => {
      if (!command && !session) return;
      const verb = command ? "Delete" : "Remove";
      const question = `${verb} "${command?.name ?? row.name}"?${live ? " Its running process will be stopped." : ""}`;
      const title = command ? "Delete command" : `Remove ${session!.kind}`;
      if (!(await core.confirmWarning(question, title))) return;
      if (command) await core.commandDelete(project.id, command.id);
      else await core.sessionRemove(session!.id);
      await refresh();
    });
  const choose = (action: () => unknown) => () => {
    closeMenu();
    void action();
  };

  return (
    <tr className={`border-l-4 ${edge}`} data-testid={`row-${row.key}`}>
      <td className={`whitespace-nowrap font-mono text-xs ${agentMarkClass(row.brand)}`}>{row.typeLabel}</td>
      {/* The name keeps its line: the badges go to the next one when the cell has no room beside it,
          and only a word wider than the whole cell is broken. Where the frame is wide the cell is
          wider too, so the badges stay beside the name. */}
      <td>
        <button
          className="flex min-w-[7rem] flex-wrap items-center gap-x-2 gap-y-0.5 text-left @min-[40rem]:min-w-[16rem]"
          title="Open"
          onClick={onOpen}
        >
          <span className="flex min-w-0 items-center gap-2">
            {child && "↳ "}
            <StateDot state={process?.lifecycleState} />
            <span className="min-w-0 [overflow-wrap:anywhere]" data-testid="row-name">
              {row.name}
            </span>
          </span>
          {row.processId && unread[row.processId] && <RowBadge className="text-xs text-cyan-600">New output</RowBadge>}
          {command?.source === "corvexa" && <RowBadge className={BADGE}>CORVEXA</RowBadge>}
          {command?.source === "agent" && <RowBadge className={BADGE}>AGENT</RowBadge>}
          {untrusted && <RowBadge className="rounded bg-badge-warn px-1 text-[10px] text-badge-warn-ink">UNTRUSTED</RowBadge>}
        </button>
      </td>
      <td className="max-w-0 font-mono text-xs">
        <span className="block truncate" title={row.text} data-testid="row-command">
          {row.text}
        </span>
      </td>
      <td className={`whitespace-nowrap ${toneClass[status.tone]}`} data-testid="row-status">
        {status.text}
      </td>
      <td>
        <div className="flex gap-1">
          {/* Every action keeps its place: the trust slot stays taken once TRUST is gone, and the
              start slot is as wide for STOP and RETRY as for START, so nothing slides under the pointer.
              START on an untrusted command is not disabled: the core refuses it and says why. */}
          {untrusted && !live ? (
            <Button size="small" variant="warning" className={ACTION_SLOT} disabled={busy} onClick={() => void trust()}>
              TRUST
            </Button>
          ) : (
            <span aria-hidden="true" className={ACTION_SLOT} />
          )}
          {live ? (
            <Button size="small" variant="danger" className={ACTION_SLOT} disabled={busy} onClick={() => void stop()}>
              STOP
            </Button>
          ) : (
            (command || session) && (
              <Button size="small" className={ACTION_SLOT} disabled={busy || project.dirMissing} onClick={() => void start()}>
                {failed ? "RETRY" : "START"}
              </Button>
            )
          )}
          <Button
            size="small"
            variant="secondary"
            aria-label="More actions"
            aria-haspopup="menu"
            data-menu-opener={row.key}
            onClick={(event) =>
              setMenuAt(menuAt ? null : rowMenuPosition(event.currentTarget.getBoundingClientRect(), window.innerWidth, window.innerHeight))
            }
          >
            ⋯
          </Button>
          {menuAt && (
            <PointerLayer {...menuProps} className={`w-[200px] ${menuClass}`} place={() => menuAt}>
              <MenuItem onSelect={choose(onOpen)}>Open</MenuItem>
              {live && (
                <MenuItem disabled={busy} onSelect={choose(restart)}>
                  Restart
                </MenuItem>
              )}
              {command && (
                <MenuItem disabled={busy || command.source === "corvexa"} title={command.source === "corvexa" ? CORVEXA_EDIT_HINT : undefined} onSelect={choose(onEdit)}>
                  Edit…
                </MenuItem>
              )}
              {untrusted && (
                <MenuItem disabled={busy} onSelect={choose(trust)}>
                  Trust
                </MenuItem>
              )}
              <MenuSeparator />
              <MenuItem danger disabled={busy} onSelect={choose(remove)}>
                {command ? "Delete command" : "Remove"}
              </MenuItem>
            </PointerLayer>
          )}
        </div>
      </td>
    </tr>
  );
}
