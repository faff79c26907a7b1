import { useCallback, useEffect, useState, type MouseEvent as ReactMouseEvent, type ReactNode } from "react";
import { NavLink, useLocation, useNavigate } from "react-router-dom";
import { Button } from "@/components/forms";
import { PointerLayer } from "@/components/PointerLayer";
import { PlusIcon, StarIcon } from "@/icons";
import { invoke } from "@/platform";
import { useAttachments } from "@/providers/attachments";
import { useWorkspace, type ProjectView } from "@/providers/workspace";
import { requestTerminalFocus } from "@/state/focusMarks";
import { editorName, useEditor } from "@/state/settings";
import { isLive, needsAttention } from "@/workspace/rules/attention";
import { agentMarkClass, toolSelectable } from "@/workspace/agents/display";
import { AddProjectFailure, addProjectAndOpen, createSessionAndOpen, pickFolder, type SessionKind } from "@/workspace/pages/actions";
import { sessionPath } from "@/workspace/rules";
import { MenuHeading, MenuItem, MenuSeparator, ProbeBadge, menuClass, menuProps, useMenuDismiss } from "@/workspace/pages/menu";
import { aggregateState, attentionCount, currentProject, dotClass, orderedProjects, processRows, projectProcesses, rowPath, sessionActivity, type ProcessRow } from "./model";
import {
  EXPANDED_PROJECTS_KEY,
  SUBAGENT_GROUPS_KEY,
  groupSummary,
  isGroupOpen,
  menuPosition,
  readExpandedProjects,
  readSubagentGroups,
  rowStatusText,
  startSummaryText,
  subagentStatus,
  type StartSummary,
} from "./tree";

// On the active row (accent fill) a state square turns dark, like the row's text.
const activeSquare = "bg-on-accent";

function writeJson(key: string, value: unknown) {
  try {
    window.localStorage.setItem(key, JSON.stringify(value));
  } catch {
    // Display state only.
  }
}

export function useExpandedProjects() {
  const [expanded, setList] = useState<string[]>(readExpandedProjects);
  useEffect(() => writeJson(EXPANDED_PROJECTS_KEY, expanded), [expanded]);
  const setExpanded = useCallback((id: string, open: boolean) => {
    setList((list) => (open ? (list.includes(id) ? list : [...list, id]) : list.filter((entry) => entry !== id)));
  }, []);
  const toggleExpanded = useCallback((id: string) => setList((list) => (list.includes(id) ? list.filter((e) => e !== id) : [...list, id])), []);
  return { isExpanded: (id: string) => expanded.includes(id), setExpanded, toggleExpanded };
}

const toneClass = { ok: "text-green-600", warn: "text-amber-500", err: "text-red-500", dim: "text-gray-500" } as const;

type MenuTarget =
  | { kind: "project"; projectId: string }
  | { kind: "command"; projectId: string; commandId: string }
  | { kind: "session"; projectId: string; sessionId: string };

interface MenuState {
  target: MenuTarget;
  x: number;
  y: number;
}

export function WorkspaceTree() {
  const workspace = useWorkspace();
  const { projects, sessions, processes, activities, unread, agentTools, busy, run, refresh } = workspace;
  const { dragTarget, pending } = useAttachments();
  const editor = useEditor();
  const location = useLocation();
  const navigate = useNavigate();
  const { isExpanded, setExpanded, toggleExpanded } = useExpandedProjects();
  const [groups, setGroups] = useState(readSubagentGroups);
  const [menu, setMenu] = useState<MenuState | null>(null);

  const routed = currentProject(location.pathname, projects)?.id;
  useEffect(() => {
    if (routed) setExpanded(routed, true);
  }, [routed, setExpanded]);

  // A drop on a session's entry is typed by that session's terminal, so its page must be open.
  const pendingSession = pending ? sessions.find((s) => s.id === pending.processId) : undefined;
  const pendingPath = pendingSession ? sessionPath(pendingSession.projectId, pendingSession.id) : null;
  useEffect(() => {
    if (pendingPath && location.pathname !== pendingPath) navigate(pendingPath);
    // Once per drop (not on every location change): navigating away afterwards is the user's choice.
  }, [pending?.token, pendingPath]);

  const closeMenu = useCallback(() => setMenu(null), []);
  useMenuDismiss(menu !== null, closeMenu, { escape: true });

  const openMenu = (event: ReactMouseEvent, target: MenuTarget) => {
    event.preventDefault();
    if (target.kind === "project") void workspace.recheckTools();
    setMenu({ target, x: event.clientX, y: event.clientY });
  };

  const titles = Object.fromEntries(sessions.map((s) => [s.id, sessionActivity(s, processes, activities)?.title]));

  // Through `run`, so that the message of an earlier action does not greet the new project. A
  // refused folder (already registered, unreadable) is only logged; a folder the core registered
  // although its corvexa.yml failed to import opens with that failure shown on its page.
  const addProject = () =>
    run(async () => {
      const chosen = await pickFolder().catch(() => null);
      if (!chosen) return;
      try {
        await addProjectAndOpen(chosen, projects.map((p) => p.id), navigate, refresh);
      } catch (failure) {
        console.error("Failed to add project:", failure);
        if (failure instanceof AddProjectFailure && failure.registered) throw failure;
      }
    });

  const renderRow = (project: ProjectView, row: ProcessRow, depth: number): ReactNode => {
    const process = row.processId ? processes[row.processId] : undefined;
    const session = row.session;
    const activity = session ? sessionActivity(session, processes, activities) : null;
    const sub = depth > 0 && session ? subagentStatus(session, process, activities[session.id]) : null;
    const childStatus = (child: ProcessRow) => subagentStatus(child.session!, processes[child.session!.id], activities[child.session!.id]);
    const summary = row.children.length > 0 ? groupSummary(row.children, childStatus) : null;
    const attention = needsAttention(activity) || !!summary?.attention;
    const open = summary ? isGroupOpen(groups, row.processId ?? row.key, summary.allFinished) : false;
    const tool = agentTools.find((t) => t.id === session?.agentToolId);
    const link = (
      <NavLink
        to={rowPath(project, row)}
        data-nav-item=""
        {...(summary ? { "data-nav-head": "" } : {})}
        {...(session ? { "data-attach-target": session.id } : {})}
        onContextMenu={(event) =>
          openMenu(event, session ? { kind: "session", projectId: project.id, sessionId: session.id } : { kind: "command", projectId: project.id, commandId: row.commandId! })
        }
        className={({ isActive }) =>
          `flex items-center gap-1.5 py-1 pr-2 text-xs ${isActive ? "bg-accent text-on-accent" : "hover:bg-gray-200/60 dark:hover:bg-raised"} ${
            dragTarget && dragTarget === session?.id ? "outline-dashed outline-2 outline-amber-500" : ""
          }`
        }
        style={{ paddingLeft: depth > 0 ? 39 : 13 }}
      >
        {({ isActive }) => (
          <>
        {depth === 0 ? (
          <span className={`w-[26px] shrink-0 font-mono text-[10px] font-bold ${row.brand ? agentMarkClass(row.brand) : "text-gray-500"}`} title={tool?.name}>
            {row.typeLabel}
          </span>
        ) : null}
        <span className="min-w-0 flex-1 truncate font-mono">{row.name}</span>
        {row.processId && unread[row.processId] ? <span className="h-1.5 w-1.5 bg-cyan-500" title="New output" /> : null}
        {sub ? <span className={`text-[10px] ${toneClass[sub.tone]}`}>{sub.label}</span> : null}
        {attention ? (
          <span className="font-bold text-amber-500" title={sub?.label ?? rowStatusText(row, process, activity)}>
            !
          </span>
        ) : null}
        <span
          data-testid="state-square"
          className={`h-1.5 w-1.5 shrink-0 ${isActive ? activeSquare : dotClass(process?.lifecycleState)}`}
          title={rowStatusText(row, process, activity)}
        />
          </>
        )}
      </NavLink>
    );
    if (!summary) return <div key={row.key}>{link}</div>;
    const parentId = row.processId ?? row.key;
    return (
      <div key={row.key} data-nav-group="">
        {link}
        <button
          type="button"
          data-nav-item=""
          data-nav-toggle=""
          aria-expanded={open}
          tabIndex={-1}
          onClick={() =>
            setGroups((current) => {
              const next = { ...current, [parentId]: !open };
              writeJson(SUBAGENT_GROUPS_KEY, next);
              return next;
            })
          }
          className="block w-full py-0.5 text-left font-mono text-[10px] text-gray-500"
          style={{ paddingLeft: 39 }}
        >
          {open ? "▾" : "▸"} {summary.text}
        </button>
        {open ? row.children.map((child) => renderRow(project, child, depth + 1)) : null}
      </div>
    );
  };

  return (
    <div data-testid="workspace-tree">
      {orderedProjects(projects).map((project) => {
        const expanded = isExpanded(project.id);
        const rows = processRows(project, sessions, titles, agentTools);
        const own = projectProcesses(project, sessions, processes);
        const aggregate = aggregateState(own);
        const waiting = attentionCount(project, sessions, processes, activities);
        const liveRows = rows.filter((row) => row.processId && isLive(processes[row.processId]?.lifecycleState)).length;
        const anyUnread = rows.some((row) => row.processId && unread[row.processId]);
        return (
          <div key={project.id} data-nav-group="">
            <div className="group flex items-center">
              <NavLink
                end
                to={`/projects/${project.id}`}
                data-nav-item=""
                data-nav-head=""
                title={project.dirMissing ? `${project.path} (missing)` : project.path}
                onContextMenu={(event) => openMenu(event, { kind: "project", projectId: project.id })}
                className={({ isActive }) =>
                  `flex min-w-0 flex-1 items-center gap-2 px-3 py-1.5 text-sm ${isActive ? "bg-accent text-on-accent" : "hover:bg-gray-200/60 dark:hover:bg-raised"}`
                }
              >
                {({ isActive }) => (
                  <>
                <span data-testid="state-square" className={`h-[7px] w-[7px] shrink-0 ${isActive ? activeSquare : dotClass(aggregate)}`} />
                <span className="min-w-0 flex-1 truncate">{project.name}</span>
                {!expanded && anyUnread ? <span className="h-1.5 w-1.5 bg-cyan-500" title="New output" /> : null}
                {waiting > 0 ? (
                  <span className="rounded-sm bg-amber-500 px-1 font-mono text-[10px] text-on-accent" title={`${waiting} ${waiting === 1 ? "agent" : "agents"} need attention`}>
                    {waiting}!
                  </span>
                ) : (
                  <span className={`font-mono text-[10px] ${liveRows > 0 ? "text-green-600" : "text-gray-500"}`}>{liveRows > 0 ? `${liveRows}/${rows.length}` : rows.length}</span>
                )}
                  </>
                )}
              </NavLink>
              <button
                type="button"
                tabIndex={-1}
                disabled={busy}
                title={project.favorite ? "Remove from favorites" : "Add to favorites"}
                className={`p-0.5 ${project.favorite ? "text-yellow-500" : "opacity-0 group-hover:opacity-100"}`}
                onClick={(event) => {
                  event.preventDefault();
                  event.stopPropagation();
                  void run(async () => {
                    await invoke("project_set_favorite", { projectId: project.id, favorite: !project.favorite });
                    await refresh();
                  });
                }}
              >
                <StarIcon size={12} />
              </button>
              <button
                type="button"
                tabIndex={-1}
                data-nav-toggle=""
                aria-expanded={expanded}
                title={expanded ? "Collapse" : "Expand"}
                onClick={() => toggleExpanded(project.id)}
                className="px-2 font-mono text-xs text-gray-500"
              >
                {expanded ? "−" : "+"}
              </button>
            </div>
            {expanded ? (
              <div className="ml-3 border-l-2 border-accent">
                {rows.length === 0 ? <p className="px-3 py-1 text-xs italic text-gray-500">no processes yet</p> : rows.map((row) => renderRow(project, row, 0))}
              </div>
            ) : null}
          </div>
        );
      })}
      <div className="px-3 pt-2">
        <Button variant="secondary" size="small" fullWidth icon={PlusIcon} title="Add a project folder to the workspace" data-nav-item="" disabled={busy} onClick={() => void addProject()}>
          Add Project
        </Button>
        {projects.length === 0 ? <p className="pt-1 text-xs text-gray-500">No projects yet.</p> : null}
      </div>
      {menu ? <ContextMenu menu={menu} close={closeMenu} editorId={editor} /> : null}
    </div>
  );
}

function ContextMenu({ menu, close, editorId }: { menu: MenuState; close: () => void; editorId: string }) {
  const workspace = useWorkspace();
  const { projects, sessions, processes, agentTools, probes, busy, run, refresh, setNotice } = workspace;
  const navigate = useNavigate();
  const project = projects.find((p) => p.id === menu.target.projectId);
  if (!project) return null;
  const projectPath = `/projects/${project.id}`;
  const missing = project.dirMissing;

  const items: ReactNode[] = [];
  const item = (label: ReactNode, action: () => unknown, disabled = false, title?: string) =>
    items.push(
      <MenuItem
        key={items.length}
        disabled={busy || disabled}
        title={title}
        onSelect={() => {
          close();
          void action();
        }}
      >
        {label}
      </MenuItem>,
    );
  const separator = () => items.push(<MenuSeparator key={items.length} />);
  const createSession = (kind: SessionKind, agentToolId: string | null) =>
    run(() => createSessionAndOpen(project.id, kind, agentToolId, navigate, refresh));

  const target = menu.target;
  if (target.kind === "command") {
    const command = project.commands.find((c) => c.id === target.commandId);
    if (!command) return null;
    const live = !!command.processId && isLive(processes[command.processId]?.lifecycleState);
    if (live) {
      item("Stop", () => run(() => invoke("command_stop", { commandId: command.id, force: false })));
      item("Restart", () => run(() => invoke("command_restart", { projectId: project.id, commandId: command.id })));
    } else {
      item(
        "Start",
        () =>
          run(async () => {
            if (command.processId) requestTerminalFocus(command.processId);
            await invoke("command_start", { projectId: project.id, commandId: command.id });
            navigate(`${projectPath}/command/${command.id}`);
          }),
        !command.trusted || missing,
        command.trusted ? undefined : "Trust this command first",
      );
    }
    separator();
    item("Edit…", () => navigate(projectPath, { state: { editCommand: command.id } }), command.source === "corvexa", command.source === "corvexa" ? "Defined in corvexa.yml — edit the file, then sync" : undefined);
  } else if (target.kind === "session") {
    const session = sessions.find((s) => s.id === target.sessionId);
    if (!session) return null;
    const live = isLive(processes[session.id]?.lifecycleState);
    const startAnd = (command: string) =>
      run(async () => {
        requestTerminalFocus(session.id);
        await invoke(command, { sessionId: session.id });
        await refresh();
        navigate(`${projectPath}/session/${session.id}`);
      });
    if (live) {
      item("Stop", () => run(() => invoke("session_stop", { sessionId: session.id, force: false })));
      item("Restart", () => startAnd("session_restart"), missing);
    } else {
      item(session.kind === "agent" ? "Launch" : "Start", () => startAnd("session_start"), missing);
    }
    const finished = sessions.filter((s) => s.subagent?.parentSessionId === session.id && !s.subagent.pinned && !isLive(processes[s.id]?.lifecycleState));
    if (finished.length > 0) {
      separator();
      item("Clear finished sub-agents", () =>
        run(async () => {
          await invoke("session_clear_finished", { parentSessionId: session.id });
          await refresh();
        }),
      );
    }
  } else {
    const live = projectProcesses(project, sessions, processes).some((p) => isLive(p.lifecycleState));
    const startAll = (command: "project_start" | "project_restart") => {
      navigate(projectPath);
      return run(async () => {
        const summary = await invoke<StartSummary>(command, { projectId: project.id });
        setNotice(startSummaryText(summary));
        await refresh();
      });
    };
    if (live) {
      item("Stop Project", () => run(() => invoke("project_stop", { projectId: project.id })));
      item("Restart Project", () => startAll("project_restart"), missing);
    } else {
      item("Start Project", () => startAll("project_start"), missing);
    }
    separator();
    item("Add Command…", () => navigate(projectPath, { state: { addCommand: true } }), missing);
    item("Add Terminal", () => createSession("terminal", null), missing);
    separator();
    items.push(<MenuHeading key={items.length}>Add Agent</MenuHeading>);
    const enabled = agentTools.filter((tool) => tool.enabled !== false);
    if (enabled.length === 0) items.push(<p key={items.length} className="px-3 py-1 text-xs italic text-gray-500">No enabled agent tools</p>);
    for (const tool of enabled) {
      item(
        <>
          <span>{tool.name}</span>
          <ProbeBadge probe={probes[tool.id]} />
        </>,
        () => createSession("agent", tool.id),
        missing || !toolSelectable(probes[tool.id]),
      );
    }
    separator();
    item(`Open in ${editorName(editorId)}`, () => run(() => invoke("project_open_in_editor", { projectId: project.id, editorId })), missing);
  }
  // The room kept below the pointer, or the menu's own height when it is taller.
  const reserve = target.kind === "project" ? 400 : 180;
  return (
    <PointerLayer
      {...menuProps}
      className={menuClass}
      place={(size) => menuPosition(menu.x, menu.y, window.innerWidth, window.innerHeight, Math.max(reserve, size.height))}
    >
      {items}
    </PointerLayer>
  );
}
