import { act, cleanup, fireEvent, render, screen, waitFor } from "@testing-library/react";
import { RouterProvider, createMemoryRouter } from "react-router-dom";
import { afterEach, describe, expect, it, vi } from "vitest";
import { setTransport } from "@/platform";
import { installFakeCore } from "@/platform/testing/fakeCore";
import { useLeaveGuard } from "@/state/leaveGuard";
import { DATA_ROUTER_FUTURE } from "@/state/routerFuture";
import { readQuitGuard } from "@/state/settings";
import { QUIT_REQUESTED_EVENT, QuitConfirmDialog } from "./QuitConfirmDialog";

const summary = {
  total: 3,
  commands: 0,
  terminals: 1,
  agents: 2,
  processes: [
    { id: "p1", name: "claude — fix the build", kind: "agent", projectId: "a" },
    { id: "p2", name: "codex", kind: "agent", projectId: "a" },
    { id: "p3", name: "zsh", kind: "terminal", projectId: "b" },
  ],
};

afterEach(() => {
  cleanup();
  setTransport(null);
  localStorage.clear();
});

// A page beside the dialog that holds unsaved work while `held`, answering its question with `ask`.
function HeldPage({ held, ask }: { held: boolean; ask: () => Promise<boolean> }) {
  useLeaveGuard(held, ask);
  return null;
}

async function openDialog(answer: (cmd: string) => unknown = () => null, page?: { held: boolean; ask: () => Promise<boolean> }) {
  const core = installFakeCore(answer);
  if (page) {
    const router = createMemoryRouter([{ path: "*", element: <><HeldPage {...page} /><QuitConfirmDialog /></> }], { future: DATA_ROUTER_FUTURE });
    render(<RouterProvider router={router} future={{ v7_startTransition: true }} />);
  } else render(<QuitConfirmDialog />);
  await waitFor(() => expect(core.commands()).toContain("app_set_quit_guard"));
  await waitFor(() => expect(core.calls.some((call) => call.cmd === "event|listen")).toBe(true));
  act(() => core.emit(QUIT_REQUESTED_EVENT, summary));
  await screen.findByText("Quit Corvexa?");
  return core;
}

describe("QuitConfirmDialog", () => {
  it("pushes the stored guard at mount and shows what would stop, Cancel focused", async () => {
    const core = await openDialog();
    expect(core.calls.find((call) => call.cmd === "app_set_quit_guard")?.args).toEqual({ enabled: true });
    expect(
      screen.getByText(
        "Quitting will stop 2 agents, 1 terminal still running in your projects — they will be force-stopped and any unsaved output will be lost.",
      ),
    ).toBeInTheDocument();
    expect(screen.getAllByText("Agent")).toHaveLength(2);
    expect(screen.getByText("Terminal")).toBeInTheDocument();
    expect(screen.getByRole("button", { name: "Cancel" })).toHaveFocus();
  });

  it("cancel sends nothing, clears the tick, and a new request opens it again", async () => {
    const core = await openDialog();
    fireEvent.click(screen.getByLabelText("Don't ask again"));
    fireEvent.click(screen.getByRole("button", { name: "Cancel" }));
    expect(screen.queryByText("Quit Corvexa?")).not.toBeInTheDocument();
    expect(core.commands()).not.toContain("app_confirm_quit");
    expect(readQuitGuard()).toBe(true);
    act(() => core.emit(QUIT_REQUESTED_EVENT, { ...summary, total: 1, agents: 0, terminals: 1, processes: [summary.processes[2]] }));
    await screen.findByText(/Quitting will stop 1 terminal .* — it will/);
    expect(screen.getByLabelText("Don't ask again")).not.toBeChecked();
  });

  it("don't ask again switches the guard off in the core before confirming", async () => {
    const core = await openDialog();
    fireEvent.click(screen.getByLabelText("Don't ask again"));
    fireEvent.click(screen.getByRole("button", { name: "Quit and stop all" }));
    await waitFor(() => expect(core.commands()).toContain("app_confirm_quit"));
    const pushes = core.calls.filter((call) => call.cmd === "app_set_quit_guard" || call.cmd === "app_confirm_quit");
    const confirmAt = pushes.findIndex((call) => call.cmd === "app_confirm_quit");
    expect(pushes.slice(0, confirmAt).at(-1)).toEqual({ cmd: "app_set_quit_guard", args: { enabled: false } });
    expect(readQuitGuard()).toBe(false);
  });

  it("a failed quit shows the reason and can be retried; while quitting Escape does nothing", async () => {
    let release: (() => void) | null = null;
    let attempts = 0;
    await openDialog((cmd) => {
      if (cmd !== "app_confirm_quit") return null;
      attempts++;
      return new Promise((_resolve, reject) => {
        release = () => reject(new Error("processes would not stop"));
      });
    });
    fireEvent.click(screen.getByRole("button", { name: "Quit and stop all" }));
    const quittingButton = await screen.findByRole("button", { name: "Quitting…" });
    expect(quittingButton).toBeDisabled();
    fireEvent.keyDown(document, { key: "Escape" });
    expect(screen.getByText("Quit Corvexa?")).toBeInTheDocument();
    await waitFor(() => expect(release).not.toBeNull());
    act(() => release!());
    await screen.findByText("Couldn't quit: processes would not stop");
    fireEvent.click(screen.getByRole("button", { name: "Quit and stop all" }));
    await waitFor(() => expect(attempts).toBe(2));
  });

  it("asks a page holding unsaved work first: kept, nothing quits and the dialog closes; let go, it quits", async () => {
    const kept = vi.fn(() => Promise.resolve(false));
    let core = await openDialog(() => null, { held: true, ask: kept });
    fireEvent.click(screen.getByRole("button", { name: "Quit and stop all" }));
    await waitFor(() => expect(screen.queryByText("Quit Corvexa?")).not.toBeInTheDocument());
    expect(kept).toHaveBeenCalledTimes(1);
    expect(core.commands()).not.toContain("app_confirm_quit");
    cleanup();

    const letGo = vi.fn(() => Promise.resolve(true));
    core = await openDialog(() => null, { held: true, ask: letGo });
    fireEvent.click(screen.getByRole("button", { name: "Quit and stop all" }));
    await waitFor(() => expect(core.commands()).toContain("app_confirm_quit"));
    expect(letGo).toHaveBeenCalledTimes(1);
    cleanup();

    // A page that holds nothing is not asked.
    const idle = vi.fn(() => Promise.resolve(false));
    core = await openDialog(() => null, { held: false, ask: idle });
    fireEvent.click(screen.getByRole("button", { name: "Quit and stop all" }));
    await waitFor(() => expect(core.commands()).toContain("app_confirm_quit"));
    expect(idle).not.toHaveBeenCalled();
  });

  it("follows later changes of the setting", async () => {
    const core = await openDialog();
    localStorage.setItem("corvexa-settings", JSON.stringify({ confirmQuitWithRunningProcesses: "no" }));
    act(() => void window.dispatchEvent(new Event("corvexa-quit-guard-change")));
    await waitFor(() => expect(core.calls.filter((call) => call.cmd === "app_set_quit_guard")).toHaveLength(2));
    expect(core.calls.filter((call) => call.cmd === "app_set_quit_guard").at(-1)?.args).toEqual({ enabled: true });
  });
});
