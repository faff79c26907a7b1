// The page-wide workspace state: projects, sessions, processes, activities and agent tools,
// loaded from the core when the provider mounts and kept current from its events.
import { useCallback, useEffect, useMemo, useRef, useState, type ReactNode } from "react";
import { invoke, isMissingCommand, listen } from "@/platform";
import { useEventsLost } from "@/state/useEventsLost";
import { createRequiredContext, useRequiredContext } from "./context";

export type LifecycleState = "starting" | "running" | "stopping" | "stopped" | "exited" | "error";
export type ProcessKind = "command" | "terminal" | "agent";

export interface CommandView {
  id: string;
  name: string;
  command: string;
  trusted: boolean;
  source: "local" | "corvexa" | "agent";
  processId?: string | null;
  cwd?: string | null;
  env?: Record<string, string> | null;
  restartWhenChanged?: string[] | null;
  autoStart?: boolean;
  autoRestart?: boolean;
  [field: string]: unknown;
}

export interface ProjectView {
  id: string;
  name: string;
  path: string;
  favorite: boolean;
  dirMissing: boolean;
  commands: CommandView[];
  corvexaPresent?: boolean;
  corvexaChanged?: boolean;
  branch?: string | null;
}

export interface SubagentResult {
  status: "done" | "failed";
  summary?: string;
  reportedAt?: string;
}

export interface SubagentInfo {
  parentSessionId: string;
  pinned: boolean;
  launched: boolean;
  title?: string | null;
  result?: SubagentResult | null;
  taskFile?: string;
  finishedAt?: string | null;
  acknowledgedAt?: string | null;
  hasSavedOutput?: boolean;
}

export interface SessionView {
  id: string;
  projectId: string;
  kind: ProcessKind;
  name: string;
  agentToolId?: string | null;
  createdAt: string;
  subagent?: SubagentInfo | null;
}

export interface ProcessInfo {
  id: string;
  projectId: string;
  lifecycleState: LifecycleState;
  exitCode?: number | null;
  kind?: ProcessKind;
  name?: string;
  createdAt?: string;
  startedAt?: string | null;
}

export interface Activity {
  state: string;
  title?: string | null;
  detectedAt: string;
}

export type AgentToolStatus = "ready" | "missing" | "broken" | "unknown";

export interface AgentProbe {
  status: AgentToolStatus;
  version?: string;
}

export interface AgentTool {
  id: string;
  name: string;
  command: string;
  args: string[];
  enabled: boolean;
  builtin: boolean;
  attachmentTemplate?: string | null;
  initialPromptArgs?: string[] | null;
  sessionIdArgs?: string[] | null;
  resumeArgs?: string[] | null;
}

export interface WorkspaceValue {
  projects: ProjectView[];
  sessions: SessionView[];
  processes: Record<string, ProcessInfo>;
  activities: Record<string, Activity>;
  unread: Record<string, boolean>;
  agentTools: AgentTool[];
  /** Tool id -> its last probe; no entry while the tool is being checked. */
  probes: Record<string, AgentProbe>;
  rechecking: boolean;
  busy: boolean;
  error: string | null;
  notice: string | null;
  run: (action: () => Promise<unknown>) => Promise<void>;
  refresh: () => Promise<void>;
  setNotice: (notice: string | null) => void;
  probeTool: (toolId: string) => Promise<void>;
  /** Probes every tool again, at most once per 30 s unless forced, one recheck at a time. */
  recheckTools: (force?: boolean) => Promise<void>;
  setAgentTools: (tools: AgentTool[]) => void;
  setActiveProcess: (processId: string | null) => void;
}

const WorkspaceContext = createRequiredContext<WorkspaceValue>();

function failureText(failure: unknown): string {
  return failure instanceof Error ? failure.message : String(failure);
}

// Parts of the core land at different times (and a test host may leave some out): a list whose
// command is not registered reads as empty instead of failing the whole load.
async function listOr<T>(command: string, args: Record<string, unknown>, empty: T): Promise<T> {
  try {
    return await invoke<T>(command, args);
  } catch (failure) {
    if (isMissingCommand(failure)) return empty;
    throw failure;
  }
}

type ActivityEvent = Activity & { id: string };

/** Unforced rechecks closer together than this do nothing. */
export const RECHECK_INTERVAL_MS = 30_000;

// The agent tools and their probes. Every probe applied raises its tool's generation, so an
// answer that arrives after a newer probe of the same tool started is dropped.
function useAgentTools(setError: (error: string) => void) {
  const [agentTools, setAgentTools] = useState<AgentTool[]>([]);
  const [probes, setProbes] = useState<Record<string, AgentProbe>>({});
  const [rechecking, setRechecking] = useState(false);
  const generations = useRef<Record<string, number>>({});
  const lastRecheck = useRef(Date.now());
  const recheckInFlight = useRef(false);

  const raise = (toolId: string) => (generations.current[toolId] = (generations.current[toolId] ?? 0) + 1);

  const probeTool = useCallback(async (toolId: string) => {
    const mine = raise(toolId);
    setProbes((old) => {
      if (!(toolId in old)) return old;
      const { [toolId]: _, ...rest } = old;
      return rest;
    });
    let probe: AgentProbe;
    try {
      probe = await invoke<AgentProbe>("agent_tool_probe", { toolId });
    } catch {
      probe = { status: "unknown" };
    }
    if (generations.current[toolId] === mine) setProbes((old) => ({ ...old, [toolId]: probe }));
  }, []);

  const recheckTools = useCallback(async (force = false) => {
    if (recheckInFlight.current) return;
    if (!force && Date.now() - lastRecheck.current < RECHECK_INTERVAL_MS) return;
    recheckInFlight.current = true;
    lastRecheck.current = Date.now();
    setRechecking(true);
    const seen = { ...generations.current };
    try {
      const answers = await invoke<Record<string, AgentProbe>>("agent_tools_recheck", {});
      const taken: Record<string, AgentProbe> = {};
      for (const [toolId, probe] of Object.entries(answers)) {
        if ((generations.current[toolId] ?? 0) !== (seen[toolId] ?? 0)) continue;
        raise(toolId);
        taken[toolId] = probe;
      }
      setProbes((old) => ({ ...old, ...taken }));
    } catch {
      // A failed recheck leaves the probes as they were.
    } finally {
      recheckInFlight.current = false;
      setRechecking(false);
    }
  }, []);

  useEffect(() => {
    let gone = false;
    listOr<AgentTool[]>("agent_tools_list", {}, []).then(
      (tools) => {
        if (gone) return;
        setAgentTools(tools);
        tools.forEach((tool) => void probeTool(tool.id));
      },
      (failure) => !gone && setError(failureText(failure)),
    );
    return () => {
      gone = true;
    };
  }, [probeTool, setError]);

  return useMemo(
    () => ({ agentTools, probes, rechecking, probeTool, recheckTools, setAgentTools }),
    [agentTools, probes, rechecking, probeTool, recheckTools],
  );
}
type OutputEvent = { id: string };
const RELOADED_EVENTS = ["process-state", "agent-activity", "projects-changed", "sessions-changed"];

export function WorkspaceProvider({ children }: { children: ReactNode }) {
  const [projects, setProjects] = useState<ProjectView[]>([]);
  const [sessions, setSessions] = useState<SessionView[]>([]);
  const [processes, setProcesses] = useState<Record<string, ProcessInfo>>({});
  const [activities, setActivities] = useState<Record<string, Activity>>({});
  const [unread, setUnread] = useState<Record<string, boolean>>({});
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const [notice, setNotice] = useState<string | null>(null);
  const active = useRef<string | null>(null);
  const tools = useAgentTools(setError);
  // Events that arrive while a reload is on its way are at least as new as the lists it brings
  // (the lists may have been read before the change, and their answers may trail the event), so
  // each reload lays the records of those events over its lists instead of losing them.
  const reloads = useRef(new Set<{ processes: Record<string, ProcessInfo>; activities: Record<string, Activity> }>());
  // Reloads overlap (each event starts one) and the core answers them in any order: a reload
  // whose answers come in after those of a reload started later brings older lists, and is dropped.
  const issued = useRef(0);
  const shown = useRef({ lists: 0, activities: 0 });

  const refresh = useCallback(async () => {
    const turn = ++issued.current;
    const seen = { processes: {} as Record<string, ProcessInfo>, activities: {} as Record<string, Activity> };
    reloads.current.add(seen);
    try {
      const [projectList, processList, sessionList] = await Promise.all([
        listOr<ProjectView[]>("project_list", {}, []),
        listOr<ProcessInfo[]>("process_list", { projectId: null }, []),
        listOr<SessionView[]>("session_list", { projectId: null }, []),
      ]);
      if (turn < shown.current.lists) return;
      shown.current.lists = turn;
      setProjects(projectList);
      setSessions(sessionList);
      setProcesses({ ...Object.fromEntries(processList.map((p) => [p.id, p])), ...seen.processes });
      const activityList = await listOr<Record<string, Activity>>("agent_activities", {}, {});
      if (turn < shown.current.activities) return;
      shown.current.activities = turn;
      setActivities({ ...activityList, ...seen.activities });
    } catch (failure) {
      setError(failureText(failure));
    } finally {
      reloads.current.delete(seen);
    }
  }, []);

  const acknowledge = useCallback((id: string) => {
    invoke("agent_activity_ack", { id }).catch(() => {});
  }, []);

  useEffect(() => {
    let gone = false;
    const stops: (() => void)[] = [];
    const live: Promise<unknown>[] = [];
    const subscribe = <T,>(event: string, handler: (payload: T) => void) => {
      const listening = listen<T>(event, handler).then(
        (stop) => (gone ? stop() : stops.push(stop)),
        () => {},
      );
      live.push(listening);
    };
    subscribe<ProcessInfo>("process-state", (info) => {
      reloads.current.forEach((seen) => (seen.processes[info.id] = info));
      setProcesses((old) => ({ ...old, [info.id]: info }));
    });
    subscribe<OutputEvent>("process-output", ({ id }) => {
      if (id === active.current) return;
      setUnread((old) => (old[id] ? old : { ...old, [id]: true }));
    });
    subscribe<ActivityEvent>("agent-activity", ({ id, ...activity }) => {
      reloads.current.forEach((seen) => (seen.activities[id] = activity));
      setActivities((old) => ({ ...old, [id]: activity }));
      if (activity.state === "completed" && id === active.current) acknowledge(id);
    });
    subscribe("projects-changed", () => void refresh());
    subscribe("sessions-changed", () => void refresh());
    // Files in the project folders change outside the application (a corvexa.yml edited in an
    // editor, a folder moved away): coming back to the window reloads, so the views' disk facts
    // are current when the user looks again.
    const reloadOnReturn = () => {
      if (document.visibilityState === "visible") void refresh();
    };
    window.addEventListener("focus", reloadOnReturn);
    document.addEventListener("visibilitychange", reloadOnReturn);
    void refresh();
    // A change the core announced before the listeners were live is read once they are.
    void Promise.all(live).then(() => !gone && void refresh());
    return () => {
      gone = true;
      stops.forEach((stop) => stop());
      window.removeEventListener("focus", reloadOnReturn);
      document.removeEventListener("visibilitychange", reloadOnReturn);
    };
  }, [refresh, acknowledge]);
  // The lists hold what those events said: after a loss they are read again. (An unread mark that
  // went missing cannot be: the core keeps none.)
  useEventsLost(RELOADED_EVENTS, () => void refresh());

  const setActiveProcess = useCallback(
    (processId: string | null) => {
      active.current = processId;
      if (processId === null) return;
      setUnread((old) => {
        if (!old[processId]) return old;
        const { [processId]: _, ...rest } = old;
        return rest;
      });
      acknowledge(processId);
    },
    [acknowledge],
  );

  const run = useCallback(async (action: () => Promise<unknown>) => {
    setError(null);
    setNotice(null);
    setBusy(true);
    try {
      await action();
    } catch (failure) {
      setError(failureText(failure));
    } finally {
      setBusy(false);
    }
  }, []);

  const value = useMemo<WorkspaceValue>(
    () => ({
      projects,
      sessions,
      processes,
      activities,
      unread,
      ...tools,
      busy,
      error,
      notice,
      run,
      refresh,
      setNotice,
      setActiveProcess,
    }),
    [projects, sessions, processes, activities, unread, tools, busy, error, notice, run, refresh, setActiveProcess],
  );
  return <WorkspaceContext.Provider value={value}>{children}</WorkspaceContext.Provider>;
}

export function useWorkspace(): WorkspaceValue {
  return useRequiredContext(WorkspaceContext, "useWorkspace", "WorkspaceProvider");
}
