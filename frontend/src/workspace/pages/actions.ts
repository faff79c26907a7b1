// The core's project, command and session commands, named once.
import { dialog, invoke, opener } from "@/platform";
import type { CommandView, ProjectView, SessionView } from "@/providers/workspace";
import { requestTerminalFocus as markStart } from "@/state/focusMarks";
import { sessionPath, type CorvexaSyncReport, type StartReport } from "../rules";

export const projectAdd = (path: string) => invoke<ProjectView>("project_add", { path });
export const projectRename = (projectId: string, name: string) => invoke("project_rename", { projectId, name });
export const projectRemove = (projectId: string) => invoke("project_remove", { projectId });
export const projectStart = (projectId: string) => invoke<StartReport>("project_start", { projectId });
export const projectStop = (projectId: string) => invoke("project_stop", { projectId });
export const projectRestart = (projectId: string) => invoke<StartReport>("project_restart", { projectId });
export const projectSyncCorvexa = (projectId: string) => invoke<CorvexaSyncReport>("project_sync_corvexa", { projectId });
export const commandAdd = (projectId: string, def: Partial<CommandView>) => invoke("command_add", { projectId, def });
export const commandUpdate = (projectId: string, def: Partial<CommandView>) => invoke("command_update", { projectId, def });
export const commandDelete = (projectId: string, commandId: string) => invoke("command_delete", { projectId, commandId });
export const commandTrust = (projectId: string, commandId: string) => invoke("command_trust", { projectId, commandId });
export const commandStart = (projectId: string, commandId: string) => invoke("command_start", { projectId, commandId });
export const commandStop = (commandId: string) => invoke("command_stop", { commandId, force: false });
export const commandRestart = (projectId: string, commandId: string) => invoke("command_restart", { projectId, commandId });
export const projectOpenInEditor = (projectId: string, editorId: string) => invoke("project_open_in_editor", { projectId, editorId });
export const openFolder = (path: string) => opener.openPath(path);

export type SessionKind = "terminal" | "agent";
export const sessionCreate = (projectId: string, kind: SessionKind, agentToolId: string | null) =>
  invoke<SessionView>("session_create", { projectId, kind, agentToolId });
export const sessionStart = (sessionId: string) => invoke<SessionView>("session_start", { sessionId });
export const sessionStop = (sessionId: string) => invoke("session_stop", { sessionId, force: false });
export const sessionRestart = (sessionId: string) => invoke<SessionView>("session_restart", { sessionId });
export const sessionRemove = (sessionId: string) => invoke("session_remove", { sessionId });
export const sessionSetPinned = (sessionId: string, pinned: boolean) => invoke("session_set_pinned", { sessionId, pinned });
export const sessionAcknowledge = (sessionId: string) => invoke("session_acknowledge", { sessionId });
export const sessionTask = (sessionId: string) => invoke<string>("session_task", { sessionId });
export const sessionSavedOutput = (sessionId: string) => invoke<string>("session_saved_output", { sessionId });

export { sessionPath } from "../rules";

export type CreateSession = (projectId: string, kind: SessionKind, agentToolId: string | null) => Promise<SessionView>;

/**
 * Creates a terminal or agent session and opens its page. The lists are reloaded even when the
 * creation fails (a session whose start failed stays in the store, stopped), and before the page
 * opens, so that the new session's page never shows it as missing.
 */
export async function createSessionAndOpen(
  projectId: string,
  kind: SessionKind,
  agentToolId: string | null,
  navigate: (to: string) => void,
  refresh: () => Promise<void>,
  create: CreateSession = sessionCreate,
): Promise<void> {
  let session: SessionView;
  try {
    session = await create(projectId, kind, agentToolId);
    markStart(session.id);
  } finally {
    await refresh();
  }
  navigate(sessionPath(projectId, session.id));
}

export const PROJECT_FOLDER_TITLE = "Choose project folder";

export async function pickFolder(): Promise<string | null> {
  const picked = await dialog.open({ directory: true, multiple: false, title: PROJECT_FOLDER_TITLE });
  return Array.isArray(picked) ? (picked[0] ?? null) : picked;
}

/** A failed `project_add`; `registered` tells whether the core kept the folder as a project anyway. */
export class AddProjectFailure extends Error {
  constructor(
    message: string,
    readonly registered: boolean,
  ) {
    super(message);
  }
}

/**
 * Registers a folder and opens its project page. The lists are reloaded whatever the outcome: a
 * folder whose corvexa.yml cannot be imported stays registered, so its project is opened as well
 * before the failure is passed on (as an `AddProjectFailure`), and the page shows both.
 */
export async function addProjectAndOpen(
  path: string,
  known: readonly string[],
  navigate: (to: string) => void,
  refresh: () => Promise<void>,
  add: (path: string) => Promise<ProjectView> = projectAdd,
): Promise<void> {
  let project: ProjectView;
  try {
    project = await add(path);
  } catch (failure) {
    const listed = await invoke<ProjectView[]>("project_list").catch((): ProjectView[] => []);
    const kept = listed.find((p) => !known.includes(p.id));
    await refresh();
    if (kept) navigate(`/projects/${kept.id}`);
    throw new AddProjectFailure(failure instanceof Error ? failure.message : String(failure), kept !== undefined);
  }
  await refresh();
  navigate(`/projects/${project.id}`);
}

export async function confirmWarning(message: string, title: string): Promise<boolean> {
  return (await dialog.message(message, { title, kind: "warning", buttons: "OkCancel" })) === "Ok";
}
