// The page-wide workspace state: projects, sessions, processes, activities and agent tools.
// The lists stay empty until the workspace subsystem fills them from the core; the shape is
// fixed here so the shell and its pages can be built against it.
import { useCallback, useMemo, useState, type ReactNode } from "react";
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
}

export interface ProjectView {
  id: string;
  name: string;
  path: string;
  favorite: boolean;
  dirMissing: boolean;
  commands: CommandView[];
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
  recheckTools: () => Promise<void>;
  setActiveProcess: (processId: string | null) => void;
}

const WorkspaceContext = createRequiredContext<WorkspaceValue>();

export function WorkspaceProvider({ children }: { children: ReactNode }) {
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const [notice, setNotice] = useState<string | null>(null);

  const run = useCallback(async (action: () => Promise<unknown>) => {
    setError(null);
    setNotice(null);
    setBusy(true);
    try {
      await action();
    } catch (failure) {
      setError(failure instanceof Error ? failure.message : String(failure));
    } finally {
      setBusy(false);
    }
  }, []);

  const value = useMemo<WorkspaceValue>(
    () => ({
      projects: [],
      sessions: [],
      processes: {},
      activities: {},
      unread: {},
      agentTools: [],
      probes: {},
      busy,
      error,
      notice,
      run,
      refresh: async () => {},
      setNotice,
      recheckTools: async () => {},
      setActiveProcess: () => {},
    }),
    [busy, error, notice, run],
  );
  return <WorkspaceContext.Provider value={value}>{children}</WorkspaceContext.Provider>;
}

export function useWorkspace(): WorkspaceValue {
  return useRequiredContext(WorkspaceContext, "useWorkspace", "WorkspaceProvider");
}
