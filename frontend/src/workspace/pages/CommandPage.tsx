// One process of a project — a command's or a terminal or agent session's: the terminal panel with
// its start, trust, stop and restart actions.
import { useEffect, type ReactNode } from "react";
import { useNavigate, useParams } from "react-router-dom";
import { Button } from "@/components/forms";
import { PageContainer } from "@/components/layout";
import { ErrorBox } from "@/components/status";
import { useWorkspace, type CommandView, type ProjectView, type SessionView } from "@/providers/workspace";
import { isProcessLive } from "../rules";
import { requestTerminalFocus as markStart } from "@/state/focusMarks";
import { ProcessPanel, type ProcessPanelProps } from "../terminal/ProcessPanel";
import * as core from "./actions";
import { PROJECT_NOT_FOUND } from "./ProjectPage";
import { activityDisplay } from "../agents/display";
import { sessionActivity, sessionDisplayTitle } from "@/workspace/tree/model";
import { sessionTemplate } from "../attachments";
import { useSubagentParts } from "../subagents/SubagentDetails";

export default function CommandPage() {
  const { projectId, commandId, sessionId } = useParams();
  const { projects, sessions, error, notice, setActiveProcess } = useWorkspace();
  const project = projects.find((p) => p.id === projectId);
  const command = commandId !== undefined ? project?.commands.find((c) => c.id === commandId) : undefined;
  const session = sessionId !== undefined ? sessions.find((s) => s.id === sessionId && s.projectId === projectId) : undefined;
  // A session's process runs under the session's id.
  const processId = (command ? command.processId : session?.id) ?? null;

  useEffect(() => {
    setActiveProcess(processId);
    return () => setActiveProcess(null);
  }, [processId, setActiveProcess]);

  if (!project) return <PageContainer>{PROJECT_NOT_FOUND}</PageContainer>;
  let panel: ReactNode;
  if (commandId !== undefined) {
    if (!command) return <PageContainer>Command not found — it may have been removed.</PageContainer>;
    panel = <CommandPanel project={project} command={command} />;
  } else {
    if (!session) return <PageContainer>Session not found — it may have been removed.</PageContainer>;
    panel = <SessionPanel project={project} session={session} />;
  }
  return (
    <div className="flex h-full min-h-0 flex-col">
      {error && <ErrorBox className="m-4 mb-0">{error}</ErrorBox>}
      {/* A drop on a stopped session is refused with a notice; it must show where the drop was made. */}
      {session && notice && (
        <div className="m-4 mb-0 rounded border border-amber-500 px-3 py-2 text-sm text-amber-700" data-testid="workspace-notice">
          {notice}
        </div>
      )}
      {panel}
    </div>
  );
}

type PanelBase = Pick<ProcessPanelProps, "process" | "processId" | "onBack">;

function usePanelBase(project: ProjectView, processId: string | null): PanelBase {
  const { processes } = useWorkspace();
  const navigate = useNavigate();
  return { process: processId ? (processes[processId] ?? null) : null, processId, onBack: () => navigate(`/projects/${project.id}`) };
}

function CommandPanel({ project, command }: { project: ProjectView; command: CommandView }) {
  const { busy, run, refresh } = useWorkspace();
  const processId = command.processId ?? null;
  const base = usePanelBase(project, processId);
  const live = isProcessLive(base.process);
  const hint = !command.trusted ? "Repo-provided command — review and trust it first" : project.dirMissing ? "Project directory is missing" : undefined;
  return (
    <ProcessPanel
      {...base}
      name={command.name}
      subtitle={command.command}
      startLabel={`Run ${command.name}`}
      startDisabled={busy || !command.trusted || project.dirMissing}
      startHint={hint}
      onStart={() =>
        void run(async () => {
          if (processId) markStart(processId);
          await core.commandStart(project.id, command.id);
        })
      }
      actions={
        <>
          {!command.trusted && (
            <Button
              variant="warning"
              disabled={busy}
              onClick={() =>
                void run(async () => {
                  await core.commandTrust(project.id, command.id);
                  await refresh();
                })
              }
            >
              Trust
            </Button>
          )}
          {live && (
            <StopRestart
              onStop={() => core.commandStop(command.id)}
              onRestart={async () => {
                markStart(processId!);
                await core.commandRestart(project.id, command.id);
              }}
            />
          )}
        </>
      }
    />
  );
}

function SessionPanel({ project, session }: { project: ProjectView; session: SessionView }) {
  const { busy, run, refresh, processes, activities, agentTools } = useWorkspace();
  const base = usePanelBase(project, session.id);
  const live = isProcessLive(base.process);
  const activity = sessionActivity(session, processes, activities);
  const shown = activityDisplay(activity);
  const panel: ProcessPanelProps = {
    ...base,
    name: session.kind === "agent" ? sessionDisplayTitle(session, activity) : session.name,
    activity: shown && { label: shown.label, attention: shown.needsAttention },
    attachments: { template: sessionTemplate(session, agentTools), projectPath: project.path },
    startDisabled: busy || project.dirMissing,
    startHint: project.dirMissing ? "Project directory is missing" : undefined,
    onStart: () =>
      void run(async () => {
        markStart(session.id);
        await core.sessionStart(session.id);
        await refresh();
      }),
    actions: live && (
      <StopRestart
        onStop={() => core.sessionStop(session.id)}
        onRestart={async () => {
          markStart(session.id);
          await core.sessionRestart(session.id);
          await refresh();
        }}
      />
    ),
  };
  return session.subagent ? <SubagentSessionPanel session={session} live={live} panel={panel} /> : <ProcessPanel {...panel} />;
}

// Hooks cannot be called conditionally, so the sub-agent's parts come from a component of its own.
function SubagentSessionPanel({ session, live, panel }: { session: SessionView; live: boolean; panel: ProcessPanelProps }) {
  const { eyebrow, banner, replay } = useSubagentParts(session, live);
  return <ProcessPanel {...panel} eyebrow={eyebrow} banner={banner} replay={replay ?? undefined} />;
}

function StopRestart({ onStop, onRestart }: { onStop: () => Promise<unknown>; onRestart: () => Promise<unknown> }) {
  const { busy, run } = useWorkspace();
  return (
    <>
      <Button variant="danger" disabled={busy} onClick={() => void run(onStop)}>
        Stop
      </Button>
      <Button variant="secondary" disabled={busy} onClick={() => void run(onRestart)}>
        Restart
      </Button>
    </>
  );
}
