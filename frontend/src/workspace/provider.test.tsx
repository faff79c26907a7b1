import { act, render, screen, waitFor } from "@testing-library/react";
import { describe, expect, it } from "vitest";
import { installFakeCore } from "@/platform/testing/fakeCore";
import { WorkspaceProvider, useWorkspace } from "@/providers/workspace";

function Probe() {
  const ws = useWorkspace();
  return (
    <div>
      <span data-testid="projects">{ws.projects.map((p) => p.name).join(",")}</span>
      <span data-testid="processes">{Object.values(ws.processes).map((p) => `${p.id}:${p.lifecycleState}`).join(",")}</span>
      <span data-testid="unread">{Object.keys(ws.unread).sort().join(",")}</span>
      <span data-testid="error">{ws.error ?? ""}</span>
      <button onClick={() => ws.setActiveProcess("a")}>focus a</button>
      <button onClick={() => void ws.run(async () => Promise.reject(new Error("boom")))}>fail</button>
    </div>
  );
}

describe("WorkspaceProvider", () => {
  it("loads, follows events and treats commands not yet registered as empty lists", async () => {
    let projects = [{ id: "p1", name: "web", path: "/w", favorite: false, dirMissing: false, commands: [] }];
    const core = installFakeCore((cmd) => {
      if (cmd === "project_list") return projects;
      if (cmd === "process_list") return [{ id: "a", projectId: "p1", lifecycleState: "running" }];
      if (cmd === "agent_activity_ack") return null;
      throw new Error(`Command ${cmd} not found`);
    });
    render(
      <WorkspaceProvider>
        <Probe />
      </WorkspaceProvider>,
    );
    await waitFor(() => expect(screen.getByTestId("projects").textContent).toBe("web"));
    expect(screen.getByTestId("processes").textContent).toBe("a:running");
    expect(screen.getByTestId("error").textContent).toBe("");
    expect(core.calls.find((c) => c.cmd === "process_list")?.args).toEqual({ projectId: null });

    await waitFor(() => expect(core.calls.filter((c) => c.cmd === "event|listen").length).toBe(6)); // its five events and the loss of events
    act(() => core.emit("process-state", { id: "a", projectId: "p1", lifecycleState: "exited", exitCode: 1 }));
    expect(screen.getByTestId("processes").textContent).toBe("a:exited");

    act(() => {
      core.emit("process-output", { id: "a", data: "", offset: 0 });
      core.emit("process-output", { id: "b", data: "", offset: 0 });
    });
    expect(screen.getByTestId("unread").textContent).toBe("a,b");
    act(() => screen.getByText("focus a").click());
    expect(screen.getByTestId("unread").textContent).toBe("b");
    expect(core.commands()).toContain("agent_activity_ack");
    act(() => core.emit("process-output", { id: "a", data: "", offset: 5 }));
    expect(screen.getByTestId("unread").textContent).toBe("b");

    projects = [...projects, { ...projects[0], id: "p2", name: "api" }];
    act(() => core.emit("projects-changed", null));
    await waitFor(() => expect(screen.getByTestId("projects").textContent).toBe("web,api"));

    act(() => screen.getByText("fail").click());
    await waitFor(() => expect(screen.getByTestId("error").textContent).toBe("boom"));
  });

  it("keeps the old lists and shows the error when a reload fails", async () => {
    let fail = false;
    const core = installFakeCore((cmd) => {
      if (cmd === "project_list") {
        if (fail) throw new Error("Cannot read projects.json: denied");
        return [{ id: "p1", name: "web", path: "/w", favorite: false, dirMissing: false, commands: [] }];
      }
      return [];
    });
    render(
      <WorkspaceProvider>
        <Probe />
      </WorkspaceProvider>,
    );
    await waitFor(() => expect(screen.getByTestId("projects").textContent).toBe("web"));
    await waitFor(() => expect(core.calls.filter((c) => c.cmd === "event|listen").length).toBe(6)); // its five events and the loss of events
    fail = true;
    act(() => core.emit("projects-changed", null));
    await waitFor(() => expect(screen.getByTestId("error").textContent).toBe("Cannot read projects.json: denied"));
    expect(screen.getByTestId("projects").textContent).toBe("web");
  });

  it("keeps the events that arrive while a reload is under way", async () => {
    // The second reload's answers were read before the changes, and come in after their events.
    const held: Record<string, () => void> = {};
    const hold = (cmd: string, value: unknown) => new Promise((resolve) => (held[cmd] = () => resolve(value)));
    let reloads = 0;
    const core = installFakeCore((cmd) => {
      if (cmd === "project_list") return [];
      if (cmd === "process_list") return [{ id: "a", projectId: "p1", lifecycleState: "running" }];
      if (cmd === "session_list") return reloads++ === 0 ? [] : hold(cmd, []);
      if (cmd === "agent_activities") return reloads === 1 ? { s: { state: "working", detectedAt: "t0" } } : hold(cmd, { s: { state: "working", detectedAt: "t0" } });
      return [];
    });
    function Shown() {
      const ws = useWorkspace();
      return <span data-testid="shown">{`${ws.processes.a?.lifecycleState}/${ws.activities.s?.state}`}</span>;
    }
    render(
      <WorkspaceProvider>
        <Shown />
      </WorkspaceProvider>,
    );
    await waitFor(() => expect(screen.getByTestId("shown").textContent).toBe("running/working"));
    await waitFor(() => expect(core.calls.filter((c) => c.cmd === "event|listen").length).toBe(6)); // its five events and the loss of events
    act(() => core.emit("sessions-changed", null));
    await waitFor(() => expect(held.session_list).toBeDefined());
    act(() => core.emit("process-state", { id: "a", projectId: "p1", lifecycleState: "exited", exitCode: 1 }));
    await act(async () => held.session_list());
    await waitFor(() => expect(held.agent_activities).toBeDefined());
    act(() => core.emit("agent-activity", { id: "s", state: "completed", detectedAt: "t1" }));
    await act(async () => held.agent_activities());
    expect(screen.getByTestId("shown").textContent).toBe("exited/completed");
  });
  it("keeps the newer lists when an older reload's answers come in last", async () => {
    // The first reload read the sessions before the sub-agent ended; its answer trails the second's.
    let held: (() => void) | null = null;
    let reads = 0;
    const ended = [{ id: "s", projectId: "p1", name: "docs", subagent: { finishedAt: "t1" } }];
    const core = installFakeCore((cmd) => {
      if (cmd !== "session_list") return cmd === "agent_activities" ? {} : [];
      reads += 1;
      if (reads === 3) return new Promise((resolve) => (held = () => resolve([{ id: "s", projectId: "p1", name: "docs", subagent: {} }])));
      return reads < 3 ? [] : ended;
    });
    function Shown() {
      const ws = useWorkspace();
      return <span data-testid="shown">{ws.sessions.map((s) => `${s.id}:${s.subagent?.finishedAt ?? "live"}`).join(",")}</span>;
    }
    render(
      <WorkspaceProvider>
        <Shown />
      </WorkspaceProvider>,
    );
    await waitFor(() => expect(core.calls.filter((c) => c.cmd === "event|listen").length).toBe(6)); // its five events and the loss of events
    await waitFor(() => expect(reads).toBe(2));
    act(() => core.emit("sessions-changed", null));
    await waitFor(() => expect(held).not.toBeNull());
    act(() => core.emit("sessions-changed", null));
    await waitFor(() => expect(screen.getByTestId("shown").textContent).toBe("s:t1"));
    await act(async () => held!());
    expect(screen.getByTestId("shown").textContent).toBe("s:t1");
  });
});
