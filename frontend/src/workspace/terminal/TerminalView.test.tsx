import { act, render, screen, waitFor } from "@testing-library/react";
import { useState } from "react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { setTransport } from "@/platform";
import { AttachmentProvider, useAttachments } from "@/providers/attachments";
import { WorkspaceProvider } from "@/providers/workspace";
import { installWorkspaceCore } from "../testing/workspaceCore";
import { TerminalView } from "./TerminalView";

// The real emulator needs a canvas; the stand-in parses at once and records what the view hands it as a paste.
const pasted: string[] = [];
vi.mock("./emulator", () => ({
  createEmulator: async () => ({
    term: {
      cols: 80,
      rows: 24,
      options: {},
      reset: () => {},
      write: (_bytes: Uint8Array, parsed?: () => void) => parsed?.(),
      focus: () => {},
      onData: () => ({ dispose: () => {} }),
      paste: (text: string) => pasted.push(text),
    },
    fit: { fit: () => {} },
    dispose: () => {},
  }),
  safeFit: () => {},
  fitAndResize: () => {},
}));

let saveAnswer: () => Promise<string>;

function Page() {
  const [shown, setShown] = useState(true);
  const { attachmentError } = useAttachments();
  return (
    <>
      <button onClick={() => setShown(false)}>leave</button>
      <output data-testid="error">{attachmentError ?? ""}</output>
      {shown && <TerminalView processId="s1" attachments={{ live: true, projectPath: "/w/site", template: "{path}" }} />}
    </>
  );
}

function mount() {
  const core = installWorkspaceCore({
    answers: {
      process_get: () => ({ id: "s1", projectId: "p", lifecycleState: "running", createdAt: "2026-01-01T00:00:00+00:00" }),
      process_read_buffer: () => ({ data: "", endOffset: 0 }),
      attachment_save: () => saveAnswer(),
    },
  });
  render(
    <WorkspaceProvider>
      <AttachmentProvider>
        <Page />
      </AttachmentProvider>
    </WorkspaceProvider>,
  );
  return core;
}

// jsdom builds no clipboard data for a paste event; the view reads only these members.
function pasteImage(host: Element) {
  const image = new File([new Uint8Array([1, 2, 3])], "image.png", { type: "image/png" });
  const event = new Event("paste", { bubbles: true, cancelable: true });
  Object.defineProperty(event, "clipboardData", {
    value: { getData: () => "", files: [image], types: ["Files"], items: [] },
  });
  host.dispatchEvent(event);
}

beforeEach(() => {
  vi.stubGlobal(
    "ResizeObserver",
    class {
      observe() {}
      disconnect() {}
    },
  );
  pasted.length = 0;
  localStorage.clear();
});
afterEach(() => {
  setTransport(null);
  vi.unstubAllGlobals();
});

describe("a paste into a session's terminal", () => {
  it("shows its failure while the terminal is there, and drops its answers once the terminal is gone", async () => {
    saveAnswer = () => Promise.reject(new Error("disk full"));
    const core = mount();
    const host = await screen.findByTestId("terminal-view");
    await waitFor(() => expect(host).toHaveAttribute("data-ready", "s1"));

    pasteImage(host);
    await waitFor(() => expect(screen.getByTestId("error")).toHaveTextContent("Could not save pasted file: disk full"));

    // Two more pastes still saving when the page is left: one will fail, one will succeed.
    const answers: { resolve: (path: string) => void; reject: (error: Error) => void }[] = [];
    saveAnswer = () => new Promise<string>((resolve, reject) => answers.push({ resolve, reject }));
    pasteImage(host);
    pasteImage(host);
    await waitFor(() => expect(core.commands().filter((cmd) => cmd === "attachment_save")).toHaveLength(3));
    act(() => screen.getByText("leave").click());
    await act(async () => answers[0].reject(new Error("project folder gone")));
    await act(async () => answers[1].resolve("/saved/shot.png"));
    // The line keeps the failure it showed: neither answer belongs to a terminal on screen.
    expect(screen.getByTestId("error")).toHaveTextContent("Could not save pasted file: disk full");
    expect(pasted).toEqual([]);
  });
});

describe("binding a terminal view", () => {
  it("tells the core a view is watching before it asks for the replay", async () => {
    saveAnswer = () => Promise.resolve("");
    const core = mount();
    const host = await screen.findByTestId("terminal-view");
    await waitFor(() => expect(host).toHaveAttribute("data-ready", "s1"));
    const calls = core.calls.filter(({ cmd }) => cmd === "process_ack_output" || cmd === "process_read_buffer");
    expect(calls[0]).toEqual({ cmd: "process_ack_output", args: { id: "s1", offset: 0 } });
    expect(calls.findIndex(({ cmd }) => cmd === "process_read_buffer")).toBeGreaterThan(0);
  });

  it("fills output lost on the way from the core's kept buffer, and reads it only then", async () => {
    saveAnswer = () => Promise.resolve("");
    const core = mount();
    const host = await screen.findByTestId("terminal-view");
    await waitFor(() => expect(host).toHaveAttribute("data-ready", "s1"));
    const reads = () => core.calls.filter(({ cmd }) => cmd === "process_read_buffer").length;
    const chunk = (offset: number) => ({ id: "s1", data: btoa("x"), offset });
    expect(reads()).toBe(1);
    act(() => core.emit("process-output", chunk(0))); // continues the replay, which ended at 0
    expect(reads()).toBe(1);
    act(() => core.emit("process-output", chunk(5))); // bytes 1 to 4 never came
    await waitFor(() => expect(reads()).toBe(2));
  });

  // [what was lost, as the page is told, and whether the view reads the kept buffer again]
  it.each([
    ["terminal output, counted by the window", { count: 2, events: { "process-output": 2 } }, 2],
    ["something, as the test host says after reopening its stream", {}, 2],
    ["only other events", { count: 1, events: { "webhook-request": 1 } }, 1],
  ])("after losing %s, fills from the kept buffer where no later chunk shows the gap", async (_name, payload, expected) => {
    saveAnswer = () => Promise.resolve("");
    const core = mount();
    const host = await screen.findByTestId("terminal-view");
    await waitFor(() => expect(host).toHaveAttribute("data-ready", "s1"));
    const reads = () => core.calls.filter(({ cmd }) => cmd === "process_read_buffer").length;
    // The kept buffer ends where the replay did, so a fill adds nothing and never starts the view over.
    act(() => core.emit("app://events-lost", payload)); // the last chunks of the output went missing
    await waitFor(() => expect(reads()).toBe(expected));
    // A loss of terminal output after it is filled too, once: the count says whether the first
    // notice read the buffer as well.
    act(() => core.emit("app://events-lost", { count: 1, events: { "process-output": 1 } }));
    await waitFor(() => expect(reads()).toBe(expected + 1));
  });
});
