// One command's process: the terminal panel with its start, trust, stop and restart actions.
import { useEffect } from "react";
import { useNavigate, useParams } from "react-router-dom";
import { Button } from "@/components/forms";
import { PageContainer } from "@/components/layout";
import { ErrorBox } from "@/components/status";
import { useWorkspace } from "@/providers/workspace";
import { isProcessLive } from "../rules";
import { requestTerminalFocus as markStart } from "@/shell/sidebar/focusMarks";
import { ProcessPanel } from "../terminal/ProcessPanel";
import * as core from "./actions";
import { PROJECT_NOT_FOUND } from "./ProjectPage";

export default function CommandPage() {
  const { projectId, commandId } = useParams();
  const { projects, processes, busy, run, refresh, error, setActiveProcess } = useWorkspace();
  const navigate = useNavigate();
  const project = projects.find((p) => p.id === projectId);
  const command = project?.commands.find((c) => c.id === commandId);
  const processId = command?.processId ?? null;

  useEffect(() => {
    setActiveProcess(processId);
    return () => setActiveProcess(null);
  }, [processId, setActiveProcess]);

  if (!project) return <PageContainer>{PROJECT_NOT_FOUND}</PageContainer>;
  if (!command) return <PageContainer>Command not found — it may have been removed.</PageContainer>;
  const process = processId ? (processes[processId] ?? null) : null;
  const live = isProcessLive(process);
  const hint = !command.trusted ? "Repo-provided command — review and trust it first" : project.dirMissing ? "Project directory is missing" : undefined;

  return (
    <div className="flex h-full min-h-0 flex-col">
      {error && <ErrorBox className="m-4 mb-0">{error}</ErrorBox>}
      <ProcessPanel
        name={command.name}
        subtitle={command.command}
        process={process}
        processId={processId}
        onBack={() => navigate(`/projects/${project.id}`)}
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
              <>
                <Button variant="danger" disabled={busy} onClick={() => void run(() => core.commandStop(command.id))}>
                  Stop
                </Button>
                <Button
                  variant="secondary"
                  disabled={busy}
                  onClick={() =>
                    void run(async () => {
                      markStart(processId!);
                      await core.commandRestart(project.id, command.id);
                    })
                  }
                >
                  Restart
                </Button>
              </>
            )}
          </>
        }
      />
    </div>
  );
}
