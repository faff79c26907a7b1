import { act, render, screen, waitFor } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import { MemoryRouter, Route, Routes, useLocation } from "react-router-dom";
import { ROUTER_FUTURE } from "@/state/routerFuture";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { DRAG_DROP_EVENT, DRAG_LEAVE_EVENT, DRAG_OVER_EVENT, WINDOW_DRAG_EVENT } from "@/components/fileDrop";
import { setTransport } from "@/platform";
import { AttachmentProvider, useAttachments } from "@/providers/attachments";
import { WorkspaceProvider, type ProcessInfo, type ProjectView, type SessionView } from "@/providers/workspace";
import { WorkspaceTree } from "@/workspace/tree/WorkspaceTree";
import CommandPage from "../pages/CommandPage";
import { installWorkspaceCore, type CoreAnswers } from "../testing/workspaceCore";
import { ATTACH_DISABLED_TOOLTIP, ATTACH_TOOLTIP } from "../terminal/ProcessPanel";

// The emulator needs a real canvas; the stand-in records what its owner asks it to type.
const typed: string[][] = [];
const terminal: { onInputError?: (message: string | null) => void } = {};
vi.mock("../terminal/TerminalView", async () => {
  const { forwardRef, useImperativeHandle } = await import("react");
  return {
    TerminalView: forwardRef<unknown, { processId: string | null; onInputError?: (message: string | null) => void }>((props, ref) => {
      terminal.onInputError = props.onInputError;
      useImperativeHandle(ref, () => ({ focus: () => {}, pasteAttachments: (paths: string[]) => typed.push(paths) }));
      return <div data-testid="terminal-view">{props.processId}</div>;
    }),
  };
});

const project: ProjectView = { id: "p", name: "site", path: "/w/site", favorite: false, dirMissing: false, commands: [] };
const session = (id: string): SessionView => ({ id, projectId: "p", kind: "terminal", name: id, createdAt: "2026-01-01T00:00:00+00:00" });
const proc = (id: string, lifecycleState: ProcessInfo["lifecycleState"]): ProcessInfo => ({ id, projectId: "p", lifecycleState });

let path = "";
let pendingSeen: unknown = null;
function Probe() {
  path = useLocation().pathname;
  pendingSeen = useAttachments().pending;
  return null;
}

function mount(processes: ProcessInfo[], at: string, answers: CoreAnswers = {}) {
  localStorage.setItem("workspace-expanded-projects", '["p"]');
  const core = installWorkspaceCore({ projects: [project], sessions: [session("live"), session("idle")], processes, answers });
  render(
    <WorkspaceProvider>
      <AttachmentProvider>
        <MemoryRouter future={ROUTER_FUTURE} initialEntries={[at]}>
          <WorkspaceTree />
          <Routes>
            <Route path="/projects/:projectId/session/:sessionId" element={<CommandPage />} />
            <Route path="*" element={null} />
          </Routes>
          <Probe />
        </MemoryRouter>
      </AttachmentProvider>
    </WorkspaceProvider>,
  );
  return core;
}

beforeEach(() => {
  typed.length = 0;
  localStorage.clear();
});
afterEach(() => setTransport(null));

describe("the session page's Attach files button", () => {
  it("is disabled with its hint while the session is stopped", async () => {
    mount([], "/projects/p/session/idle");
    const button = await screen.findByRole("button", { name: "Attach files" });
    expect(button).toBeDisabled();
    expect(button).toHaveAttribute("title", ATTACH_DISABLED_TOOLTIP);
  });

  it("types the chosen files, ignores a cancel, and shows a dialog failure until the next success", async () => {
    const answers: Record<string, () => unknown> = { "dialog|open": () => ["/tmp/a b.png", "/tmp/c.txt"] };
    const core = mount([proc("live", "running")], "/projects/p/session/live", { "dialog|open": () => answers["dialog|open"]() });
    const user = userEvent.setup();
    const button = await screen.findByRole("button", { name: "Attach files" });
    await waitFor(() => expect(button).toBeEnabled());
    expect(button).toHaveAttribute("title", ATTACH_TOOLTIP);

    await user.click(button);
    await waitFor(() => expect(typed).toEqual([["/tmp/a b.png", "/tmp/c.txt"]]));
    expect(core.calls.find((c) => c.cmd === "dialog|open")?.args).toEqual({ options: { title: "Attach files", multiple: true } });

    answers["dialog|open"] = () => null;
    await user.click(button);
    answers["dialog|open"] = () => {
      throw new Error("no portal");
    };
    await user.click(button);
    expect(await screen.findByTestId("attachment-error")).toHaveTextContent("Could not open file dialog: no portal");
    expect(typed).toHaveLength(1);

    answers["dialog|open"] = () => "/tmp/one.md";
    await user.click(button);
    await waitFor(() => expect(typed.at(-1)).toEqual(["/tmp/one.md"]));
    expect(screen.queryByTestId("attachment-error")).toBeNull();
  });
});

describe("the attachment error line", () => {
  it("shows input failures until the next write, without clearing a later attachment error", async () => {
    const answers: Record<string, () => unknown> = {};
    mount([proc("live", "running")], "/projects/p/session/live", { "dialog|open": () => answers["dialog|open"]() });
    const user = userEvent.setup();
    const button = await screen.findByRole("button", { name: "Attach files" });
    await waitFor(() => expect(button).toBeEnabled());
    const line = () => screen.queryByTestId("attachment-error")?.textContent ?? null;

    act(() => terminal.onInputError!("No process 'live'"));
    expect(line()).toBe("No process 'live'");
    act(() => terminal.onInputError!(null));
    expect(line()).toBeNull();

    act(() => terminal.onInputError!("write failed"));
    answers["dialog|open"] = () => {
      throw new Error("no portal");
    };
    await user.click(button);
    await waitFor(() => expect(line()).toBe("Could not open file dialog: no portal"));
    act(() => terminal.onInputError!(null));
    expect(line()).toBe("Could not open file dialog: no portal");
  });
});

describe("file drags over the window", () => {
  const dragAt = (element: Element | null) => {
    document.elementFromPoint = vi.fn(() => element);
  };
  const entry = (id: string) => document.querySelector(`[data-attach-target="${id}"]`)!;

  it("highlight the session entry under the pointer and open a live session's page for the drop", async () => {
    const core = mount([proc("live", "running")], "/elsewhere");
    await waitFor(() => expect(entry("live")).not.toBeNull());
    await waitFor(() => expect(core.calls.filter((c) => c.cmd === "event|listen").length).toBeGreaterThanOrEqual(5));

    dragAt(entry("live").querySelector("span"));
    act(() => core.emit(DRAG_OVER_EVENT, { position: { x: 10, y: 10 } }));
    expect(entry("live").className).toContain("outline-dashed");
    act(() => core.emit(DRAG_LEAVE_EVENT, null));
    expect(entry("live").className).not.toContain("outline-dashed");

    act(() => core.emit(DRAG_DROP_EVENT, { paths: ["/a", "/b", "/c"], position: { x: 10, y: 10 } }));
    await waitFor(() => expect(path).toBe("/projects/p/session/live"));
    expect(pendingSeen).toEqual({ processId: "live", paths: ["/a", "/b", "/c"], token: 1 });
    expect(entry("live").className).not.toContain("outline-dashed");

    // The same paths again are a new drop.
    act(() => core.emit(WINDOW_DRAG_EVENT, { type: "drop", paths: ["/a", "/b", "/c"], position: { x: 10, y: 10 } }));
    expect(pendingSeen).toMatchObject({ token: 2 });
  });

  it("refuse a stopped session with the notice, and ignore drops outside any target or without paths", async () => {
    const core = mount([proc("live", "running")], "/projects/p/session/idle");
    await screen.findByTestId("process-cover");
    await waitFor(() => expect(core.calls.filter((c) => c.cmd === "event|listen").length).toBeGreaterThanOrEqual(5));

    dragAt(document.body);
    act(() => core.emit(DRAG_DROP_EVENT, { paths: ["/a"], position: { x: 1, y: 1 } }));
    dragAt(entry("live"));
    act(() => core.emit(DRAG_DROP_EVENT, { paths: [], position: { x: 1, y: 1 } }));
    expect(pendingSeen).toBeNull();

    // The cover of the stopped session's own terminal is a target too; it tells why the drop will fail.
    dragAt(screen.getByTestId("process-cover"));
    act(() => core.emit(DRAG_OVER_EVENT, { position: { x: 1, y: 1 } }));
    expect(screen.getByTestId("drop-cover")).toHaveTextContent("Start the session firstFiles can only be attached to a running session");
    act(() => core.emit(DRAG_DROP_EVENT, { paths: ["/a"], position: { x: 1, y: 1 } }));
    expect(screen.queryByTestId("drop-cover")).toBeNull();
    expect(await screen.findByTestId("workspace-notice")).toHaveTextContent("Start the session before attaching files to it.");
    expect(pendingSeen).toBeNull();
    expect(path).toBe("/projects/p/session/idle");
  });
});
