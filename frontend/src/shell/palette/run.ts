import type { SessionView, WorkspaceValue } from "@/providers/workspace";
import { createSessionAndOpen } from "@/workspace/pages/actions";
import type { PaletteAction } from "./items";

export interface PaletteRunContext {
  close: () => void;
  navigate: (to: string) => void;
  workspace: Pick<WorkspaceValue, "run" | "refresh">;
  invoke: (cmd: string, args?: Record<string, unknown>) => Promise<unknown>;
}

// Every action that touches the core goes through the workspace's one `run`, so a failure
// becomes the workspace error; the palette is already closed by then.
export function runPaletteAction(action: PaletteAction, { close, navigate, workspace, invoke }: PaletteRunContext): Promise<void> {
  const go = (to: string) => {
    close();
    navigate(to);
  };
  switch (action.type) {
    case "navigate":
      go(action.to);
      return Promise.resolve();
    case "project-start":
    case "project-restart":
      go(`/projects/${action.projectId}`);
      return workspace.run(async () => {
        await invoke(action.type === "project-start" ? "project_start" : "project_restart", { projectId: action.projectId });
        await workspace.refresh();
      });
    case "project-stop":
      go(`/projects/${action.projectId}`);
      return workspace.run(() => invoke("project_stop", { projectId: action.projectId }));
    case "new-terminal":
    case "new-agent":
      close();
      return workspace.run(() =>
        createSessionAndOpen(
          action.projectId,
          action.type === "new-agent" ? "agent" : "terminal",
          action.type === "new-agent" ? action.agentToolId : null,
          navigate,
          workspace.refresh,
          (projectId, kind, agentToolId) => invoke("session_create", { projectId, kind, agentToolId }) as Promise<SessionView>,
        ),
      );
  }
}

