// The page-wide workspace state: projects, sessions, processes, activities and agent tools,
// loaded from the core when the provider mounts and kept current from its events.
import { useCallback, useEffect, useMemo, useRef, useState, type ReactNode } from "react";
import { invoke, listen } from "@/platform";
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

export interface SubagentInfo {
  parentSessionId: string;
  pinned: boolean;
  launched: boolean;
  title?: string | null;
  result?: { status: "done" | "failed" } | null;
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

export interface AgentTool {
  id: string;
  name: string;
  [field: string]: unknown;
}

export interface WorkspaceValue {
  projects: ProjectView[];
  sessions: SessionView[];
  processes: Record<string, ProcessInfo>;
  activities: Record<string, Activity>;
  unread: Record<string, boolean>;
  agentTools: AgentTool[];
  probes: Record<string, AgentToolStatus>;
  busy: boolean;
  error: string | null;
  notice: string | null;
  run: (action: () => Promise<unknown>) => Promise<void>;
  refresh: () => Promise<void>;
  setNotice: (notice: string | null) => void;
  /** Re-checks which agent tools are installed; `force` skips the throttle. */
  recheckTools: (force?: boolean) => Promise<void>;
  rechecking: boolean;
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
    if (/^Command \S+ not found$/.test(failureText(failure))) return empty;
    throw failure;
  }
}

type ActivityEvent = Activity & { id: string };
type OutputEvent = { id: string };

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

  const refresh = useCallback(async () => {
    try {
      const [projectList, processList, sessionList] = await Promise.all([
        listOr<ProjectView[]>("project_list", {}, []),
        listOr<ProcessInfo[]>("process_list", { projectId: null }, []),
        listOr<SessionView[]>("session_list", { projectId: null }, []),
      ]);
      setProjects(projectList);
      setSessions(sessionList);
      setProcesses(Object.fromEntries(processList.map((p) => [p.id, p])));
      setActivities(await listOr<Record<string, Activity>>("agent_activities", {}, {}));
    } catch (failure) {
      setError(failureText(failure));
    }
  }, []);

  const acknowledge = useCallback((id: string) => {
    invoke("agent_activity_ack", { id }).catch(() => {});
  }, []);

  useEffect(() => {
    let gone = false;
    const stops: (() => void)[] = [];
    const subscribe = <T,>(event: string, handler: (payload: T) => void) => {
      listen<T>(event, handler).then(
        (stop) => (gone ? stop() : stops.push(stop)),
        () => {},
      );
    };
    subscribe<ProcessInfo>("process-state", (info) => setProcesses((old) => ({ ...old, [info.id]: info })));
    subscribe<OutputEvent>("process-output", ({ id }) => {
      if (id === active.current) return;
      setUnread((old) => (old[id] ? old : { ...old, [id]: true }));
    });
    subscribe<ActivityEvent>("agent-activity", ({ id, ...activity }) => {
      setActivities((old) => ({ ...old, [id]: activity }));
      if (activity.state === "completed" && id === active.current) acknowledge(id);
    });
    subscribe("projects-changed", () => void refresh());
    subscribe("sessions-changed", () => void refresh());
    void refresh();
    return () => {
      gone = true;
      stops.forEach((stop) => stop());
    };
  }, [refresh, acknowledge]);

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
      agentTools: [],
      probes: {},
      busy,
      error,
      notice,
      run,
      refresh,
      setNotice,
      recheckTools: async () => {},
      rechecking: false,
      setActiveProcess,
    }),
    [projects, sessions, processes, activities, unread, busy, error, notice, run, refresh, setActiveProcess],
  );
  return <WorkspaceContext.Provider value={value}>{children}</WorkspaceContext.Provider>;
}

export function useWorkspace(): WorkspaceValue {
  return useRequiredContext(WorkspaceContext, "useWorkspace", "WorkspaceProvider");
}
