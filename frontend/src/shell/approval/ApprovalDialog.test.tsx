import { act, cleanup, fireEvent, render, screen, waitFor } from "@testing-library/react";
import { afterEach, describe, expect, it } from "vitest";
import { EVENTS_LOST, setTransport } from "@/platform";
import { installFakeCore } from "@/platform/testing/fakeCore";
import { APPROVAL_REQUEST_EVENT, APPROVAL_RESOLVED_EVENT, ApprovalDialog } from "./ApprovalDialog";
import { dequeue, enqueue, waitedText, waitingText } from "./approvalQueue";

const first = { id: "a1", client: "External agent (pid 42)", tool: "command_start", summary: "Start command c1" };
const second = { id: "b2", client: "External agent", tool: "project_register", summary: "Register project /w" };

afterEach(() => {
  cleanup();
  setTransport(null);
});

async function mount() {
  const core = installFakeCore(() => null);
  render(<ApprovalDialog />);
  await waitFor(() => expect(core.calls.filter((call) => call.cmd === "event|listen")).toHaveLength(3));
  return core;
}

describe("approval queue", () => {
  it("keeps arrival order, ignores a repeated id and counts the others", () => {
    let queue = enqueue([], first);
    queue = enqueue(queue, second);
    queue = enqueue(queue, first);
    expect(queue.map((entry) => entry.id)).toEqual(["a1", "b2"]);
    expect(waitingText(queue)).toBe("1 more waiting");
    expect(waitingText(dequeue(queue, "a1"))).toBeNull();
  });

  it("counts the wait in seconds, then minutes, never below zero", () => {
    const cases: [number, string][] = [
      [-5_000, "0 s"],
      [999, "0 s"],
      [59_999, "59 s"],
      [60_000, "1 min 00 s"],
      [125_000, "2 min 05 s"],
    ];
    for (const [waited, text] of cases) expect(waitedText(1_000_000, 1_000_000 + waited)).toBe(text);
  });
});

describe("ApprovalDialog", () => {
  it("shows the oldest request with the dialog focused, no button", async () => {
    const core = await mount();
    act(() => core.emit(APPROVAL_REQUEST_EVENT, first));
    act(() => core.emit(APPROVAL_REQUEST_EVENT, second));
    await screen.findByText("An agent outside Corvexa wants to…");
    expect(screen.getByText("1 more waiting")).toBeInTheDocument();
    expect(screen.getByText("External agent (pid 42)")).toBeInTheDocument();
    expect(screen.getByText("Start command c1")).toBeInTheDocument();
    // The dialog moves focus once it has mounted, which may be a frame after its text shows.
    await waitFor(() => expect(screen.getByRole("dialog")).toHaveFocus());
    expect(screen.getByRole("button", { name: "Allow" })).not.toHaveFocus();
    expect(screen.getByRole("button", { name: "Deny" })).not.toHaveFocus();
  });

  it("answers allow and deny, Escape counts as deny, and resolved requests leave", async () => {
    const core = await mount();
    act(() => core.emit(APPROVAL_REQUEST_EVENT, first));
    act(() => core.emit(APPROVAL_REQUEST_EVENT, second));
    await screen.findByText("Start command c1");
    fireEvent.click(screen.getByRole("button", { name: "Allow" }));
    await screen.findByText("Register project /w");
    await waitFor(() => expect(screen.getByRole("dialog")).toHaveFocus());
    fireEvent.keyDown(document, { key: "Escape" });
    await waitFor(() => expect(screen.queryByText("An agent outside Corvexa wants to…")).not.toBeInTheDocument());
    const answers = core.calls.filter((call) => call.cmd === "mcp_approval_respond").map((call) => call.args);
    expect(answers).toEqual([
      { id: "a1", allow: true },
      { id: "b2", allow: false },
    ]);
    act(() => core.emit(APPROVAL_REQUEST_EVENT, { ...first, id: "c3" }));
    await screen.findByText("Start command c1");
    act(() => core.emit(APPROVAL_RESOLVED_EVENT, { id: "c3" }));
    await waitFor(() => expect(screen.queryByText("Start command c1")).not.toBeInTheDocument());
  });

  it("asks for the requests put before it listened, once both listeners are ready", async () => {
    const core = installFakeCore((cmd) => (cmd === "mcp_approval_pending" ? [first, second] : null));
    render(<ApprovalDialog />);
    await screen.findByText("Start command c1");
    expect(screen.getByText("1 more waiting")).toBeInTheDocument();
    // (The listener of lost events, which reads the list again, comes up on its own.)
    const asked = core.calls
      .filter((call) => call.cmd !== "event|unlisten" && (call.args as { event?: string }).event !== EVENTS_LOST)
      .map((call) => call.cmd);
    expect(asked).toEqual(["event|listen", "event|listen", "mcp_approval_pending"]);
    // A request heard as an event as well is shown once.
    act(() => core.emit(APPROVAL_REQUEST_EVENT, first));
    expect(screen.getByText("1 more waiting")).toBeInTheDocument();
  });

  it("shows how long the request has waited, counting on, and the core's note about its caller", async () => {
    const core = await mount();
    const note = "Gemini CLI does not tell Corvexa when a call is interrupted: if you stopped this call in Gemini CLI, deny it.";
    act(() => core.emit(APPROVAL_REQUEST_EVENT, { ...first, askedAt: Date.now() - 65_000, note }));
    expect(await screen.findByRole("note")).toHaveTextContent(note);
    await waitFor(() => expect(screen.getByTestId("approval-waited")).toHaveTextContent(/^1 min 0[5-9] s$/));
    await waitFor(() => expect(screen.getByTestId("approval-waited")).toHaveTextContent(/^1 min 0[6-9] s$/), {
      timeout: 3000,
    });
    // Another caller's request says nothing of the kind.
    act(() => core.emit(APPROVAL_RESOLVED_EVENT, { id: "a1" }));
    act(() => core.emit(APPROVAL_REQUEST_EVENT, { ...second, askedAt: Date.now() }));
    await screen.findByText("Register project /w");
    expect(screen.queryByRole("note")).not.toBeInTheDocument();
  });
});
