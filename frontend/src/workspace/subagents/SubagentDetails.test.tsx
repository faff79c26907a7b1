import { render, screen, waitFor, within } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import { MemoryRouter, Route, Routes } from "react-router-dom";
import { afterEach, describe, expect, it, vi } from "vitest";
import { setTransport } from "@/platform";
import { AttachmentProvider } from "@/providers/attachments";
import { WorkspaceProvider, type ProcessInfo, type SessionView } from "@/providers/workspace";
import { ROUTER_FUTURE } from "@/state/routerFuture";
import CommandPage from "../pages/CommandPage";
import { child, parent } from "../testing/subagentSessions";
import { installWorkspaceCore, type WorkspaceWorld } from "../testing/workspaceCore";

vi.mock("../terminal/TerminalView", async () => {
  const { forwardRef } = await import("react");
  return { TerminalView: forwardRef<unknown, { processId: string | null }>((props, _ref) => <div data-testid="terminal-view">{props.processId}</div>) };
});

function mount(sessions: SessionView[], processes: ProcessInfo[] = [], answers: WorkspaceWorld["answers"] = {}) {
  const world: WorkspaceWorld = {
    projects: [{ id: "p", name: "site", path: "/w/site", favorite: false, dirMissing: false, commands: [] }],
    sessions,
    processes,
    answers: {
      session_task: () => "Port the hash tests.\n\n---\n",
      session_saved_output: () => btoa("\u001b[32mall 12 tests pass\u001b[0m\r\n"),
      ...answers,
    },
  };
  const core = installWorkspaceCore(world);
  render(
    <WorkspaceProvider>
      <AttachmentProvider>
        <MemoryRouter future={ROUTER_FUTURE} initialEntries={["/projects/p/session/s"]}>
          <Routes>
            <Route path="/projects/:projectId/session/:sessionId" element={<CommandPage />} />
          </Routes>
        </MemoryRouter>
      </AttachmentProvider>
    </WorkspaceProvider>,
  );
  const calls = (cmd: string) => core.calls.filter((c) => c.cmd === cmd).map((c) => c.args);
  return { world, calls };
}

describe("a sub-agent's session page", () => {
  afterEach(() => setTransport(null));

  it("shows its parent, result, task and saved output, and acknowledges it once", async () => {
    const finished = child({ result: { status: "done", summary: "Ported 12 tests." }, finishedAt: "2026-01-01T01:00:00+00:00", hasSavedOutput: true });
    const { calls } = mount([parent, finished], [{ id: "s", projectId: "p", lifecycleState: "exited", exitCode: 0 }]);
    await screen.findByTestId("subagent-details");
    expect(within(screen.getByTestId("subagent-parent")).getByRole("link", { name: "Claude Code" })).toHaveAttribute("href", "/projects/p/session/a");
    expect(screen.getByTestId("subagent-result")).toHaveTextContent("DonePorted 12 tests.");
    // Task and output are read after the page shows; each says "Loading…" until its answer lands.
    await waitFor(() => expect(screen.getByTestId("subagent-task")).toHaveTextContent("Port the hash tests."));
    await waitFor(() => expect(screen.getByTestId("subagent-output")).toHaveTextContent(/^all 12 tests pass$/));
    await waitFor(() => expect(calls("session_acknowledge")).toEqual([{ sessionId: "s" }]));
    // The saved output takes the terminal's place in the panel's body, with the state in its corner.
    const replay = screen.getByTestId("process-replay");
    expect(within(replay).getByTestId("subagent-output")).toBeInTheDocument();
    expect(within(replay).getByTestId("process-replay-state")).toHaveTextContent(/^Exited$/);
    expect(screen.queryByTestId("terminal-view")).toBeNull();
    expect(screen.queryByTestId("process-cover")).toBeNull();
  });

  it("pins, and leaves a running one unacknowledged without saved output", async () => {
    const sessions = [parent, child({})];
    const { calls } = mount(sessions, [{ id: "s", projectId: "p", lifecycleState: "running" }], {
      session_set_pinned: (args) => {
        sessions[1] = child({ pinned: args.pinned as boolean });
        return null;
      },
    });
    const user = userEvent.setup();
    await screen.findByTestId("subagent-details");
    expect(screen.getByTestId("subagent-result")).toHaveTextContent("No result reported yet");
    await user.click(screen.getByRole("button", { name: "Pin" }));
    await waitFor(() => expect(screen.getByRole("button", { name: "Unpin" })).toHaveAttribute("aria-pressed", "true"));
    expect(calls("session_set_pinned")).toEqual([{ sessionId: "s", pinned: true }]);
    expect(calls("session_acknowledge")).toEqual([]);
    expect(calls("session_saved_output")).toEqual([]);
    expect(screen.queryByTestId("subagent-output")).toBeNull();
    expect(screen.queryByTestId("process-replay")).toBeNull();
    expect(screen.getByTestId("terminal-view")).toHaveTextContent("s");
  });

  it("says when the task cannot be read", async () => {
    mount([parent, child({})], [], {
      session_task: () => {
        throw new Error("Cannot read task: No such file or directory (os error 2)");
      },
    });
    await screen.findByTestId("subagent-details");
    expect(await screen.findByText(/Cannot read task: No such file or directory/)).toBeInTheDocument();
    expect(screen.queryByTestId("subagent-task")).toBeNull();
  });
});
