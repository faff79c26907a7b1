import { act, render, screen, waitFor } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import { afterEach, describe, expect, it, vi } from "vitest";
import { setTransport } from "@/platform";
import { installFakeCore } from "@/platform/testing/fakeCore";
import { InstallSkillDialog, type InstallStore } from "./InstallSkillDialog";
import type { InstallPreview } from "./rules";

afterEach(() => {
  setTransport(null);
  vi.useRealTimers();
});

const roots = [
  { id: "claude:user", path: "/h/.claude/skills", label: "~/.claude/skills", writable: true, installTarget: true },
  { id: "codex:system", path: "/h/.codex/skills/.system", label: "Codex system skills", writable: false, installTarget: false },
];

function previewOf(n: number): InstallPreview {
  return {
    source: { kind: "github", owner: "acme", repo: "kit", ref: "main" },
    resolvedRef: { sha: "0123456789abcdef", refName: "main" },
    candidates: Array.from({ length: n }, (_, i) => ({ name: `s${i}`, path: `skills/s${i}` })),
    warnings: [],
  };
}

function storeWith(outcomes = [] as Awaited<ReturnType<InstallStore["installSkills"]>>) {
  const installSkills = vi.fn(async () => outcomes);
  const store: InstallStore = { roots, busy: false, error: null, installSkills };
  return { store, installSkills };
}

describe("InstallSkillDialog", () => {
  it("recognises the source once, 250 ms after the last keystroke", async () => {
    vi.useFakeTimers({ shouldAdvanceTime: true });
    const core = installFakeCore({
      skills_parse_install_source: (args) => {
        const { input } = args as { input: string };
        return { kind: "github", owner: input.split("/")[0], repo: input.split("/")[1] ?? "" };
      },
    });
    const user = userEvent.setup({ advanceTimers: vi.advanceTimersByTime });
    render(<InstallSkillDialog open onClose={() => {}} store={storeWith().store} />);
    expect(screen.getByText("Paste a GitHub repo, a folder or an archive.")).toBeInTheDocument();
    await user.type(screen.getByLabelText("Install source"), "acme/kit");
    expect(screen.getByText("Checking…")).toBeInTheDocument();
    await act(async () => void vi.advanceTimersByTime(250));
    await waitFor(() => expect(screen.getByText("GitHub acme/kit")).toBeInTheDocument());
    const parses = core.calls.filter((call) => call.cmd === "skills_parse_install_source");
    expect(parses).toEqual([{ cmd: "skills_parse_install_source", args: { input: "acme/kit" } }]);
    expect(screen.getByText("Uses network")).toBeInTheDocument();
  });

  it("previews with the typed ref, pre-selects at most five and installs the selection", async () => {
    const core = installFakeCore({
      skills_parse_install_source: () => ({ kind: "github", owner: "acme", repo: "kit", ref: "main" }),
      skills_preview_install: () => previewOf(5),
    });
    const { store, installSkills } = storeWith([
      { candidatePath: "skills/s0", rootId: "claude:user", ok: true, path: "/h/.claude/skills/s0", install: { id: "claude:user/s0", dirName: "s0" } },
      { candidatePath: "skills/s1", rootId: "claude:user", ok: false, error: "exists: /h/.claude/skills/s1 already exists — skipped" },
    ]);
    const onOpen = vi.fn();
    const onClose = vi.fn();
    const user = userEvent.setup();
    render(<InstallSkillDialog open onClose={onClose} store={store} initialSource="acme/kit@main" onOpen={onOpen} />);
    await waitFor(() => expect(screen.getByText("GitHub acme/kit@main")).toBeInTheDocument());
    await user.type(screen.getByLabelText("Branch, tag or commit"), "stable");
    await user.click(screen.getByRole("button", { name: "Preview" }));
    await waitFor(() => expect(screen.getByText("SKILLS (5)")).toBeInTheDocument());
    expect(core.calls.find((call) => call.cmd === "skills_preview_install")?.args).toEqual({
      source: { kind: "github", owner: "acme", repo: "kit", ref: "stable" },
    });
    expect(screen.getByText("GitHub acme/kit@main · main (0123456)")).toBeInTheDocument();
    expect(screen.getByLabelText("Install to ~/.claude/skills")).toBeChecked();
    expect(screen.queryByLabelText("Install to Codex system skills")).toBeNull();
    await user.click(screen.getByLabelText("Select s4"));
    await user.click(screen.getByLabelText("Select s3"));
    await user.click(screen.getByLabelText("Select s2"));
    await user.click(screen.getByText("Overwrite"));
    await user.click(screen.getByRole("button", { name: "Install 2" }));
    expect(installSkills).toHaveBeenCalledWith(previewOf(5).source, ["skills/s0", "skills/s1"], ["claude:user"], "overwrite");
    await waitFor(() => expect(screen.getByText("Failed")).toBeInTheDocument());
    expect(screen.getByText("exists: /h/.claude/skills/s1 already exists — skipped")).toBeInTheDocument();
    await user.click(screen.getByText("Open"));
    expect(onOpen).toHaveBeenCalledWith("/skills/%3As0?install=claude%3Auser%2Fs0");
    expect(onClose).toHaveBeenCalled();
  });

  it("selects nothing when six are offered and previews by itself when asked to", async () => {
    installFakeCore({
      skills_parse_install_source: () => ({ kind: "github", owner: "acme", repo: "kit", path: "skills/pdf", ref: "main" }),
      skills_preview_install: () => previewOf(6),
    });
    render(<InstallSkillDialog open onClose={() => {}} store={storeWith().store} initialSource="acme/kit/skills/pdf@main" autoPreview />);
    await waitFor(() => expect(screen.getByText("SKILLS (6)")).toBeInTheDocument());
    expect(screen.getByRole("button", { name: "Install" })).toBeDisabled();
    expect(screen.getByText("Select all")).toBeInTheDocument();
  });

  it("shows a rejected source and a rejected preview", async () => {
    installFakeCore({
      skills_parse_install_source: (args) => {
        if ((args as { input: string }).input === "nope") throw new Error("invalid: 'nope' is not a source");
        return { kind: "localDir", path: "/x" };
      },
      skills_preview_install: () => {
        throw new Error("archive-rejected: 'bin/tool' is a symlink");
      },
    });
    const user = userEvent.setup();
    render(<InstallSkillDialog open onClose={() => {}} store={storeWith().store} initialSource="nope" />);
    await waitFor(() => expect(screen.getByText("invalid: 'nope' is not a source")).toBeInTheDocument());
    expect(screen.getByRole("button", { name: "Preview" })).toBeDisabled();
    await user.clear(screen.getByLabelText("Install source"));
    await user.type(screen.getByLabelText("Install source"), "/x");
    await waitFor(() => expect(screen.getByText("Local folder /x")).toBeInTheDocument());
    await user.click(screen.getByRole("button", { name: "Preview" }));
    await waitFor(() => expect(screen.getByRole("alert")).toHaveTextContent("archive-rejected: 'bin/tool' is a symlink"));
  });
});
