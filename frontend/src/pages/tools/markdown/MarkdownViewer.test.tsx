import { fireEvent, render, screen, waitFor } from "@testing-library/react";
import { afterEach, describe, expect, it } from "vitest";
import { setTransport } from "@/platform";
import { installFakeCore } from "@/platform/testing/fakeCore";
import MarkdownViewer from "../MarkdownViewer";

afterEach(() => setTransport(null));

describe("Markdown Viewer preview links", () => {
  it("never navigate the window: relative and own links do nothing, web links go to the system", async () => {
    const core = installFakeCore({ "opener|open_url": () => null });
    render(<MarkdownViewer />);
    fireEvent.change(screen.getByLabelText("Markdown Input"), {
      target: { value: "[other](other.md) [top](/settings) [anchor](#x) [web](https://example.org/a)" },
    });
    const preview = screen.getByTestId("markdown-preview");
    await waitFor(() => expect(preview.querySelectorAll("a")).toHaveLength(4));
    for (const name of ["other", "top", "anchor"]) {
      const click = new MouseEvent("click", { bubbles: true, cancelable: true });
      screen.getByText(name).dispatchEvent(click);
      expect(click.defaultPrevented, name).toBe(true);
    }
    expect(core.commands()).toEqual([]);
    const click = new MouseEvent("click", { bubbles: true, cancelable: true });
    screen.getByText("web").dispatchEvent(click);
    expect(click.defaultPrevented).toBe(true);
    await waitFor(() => expect(core.calls.find((c) => c.cmd === "opener|open_url")?.args).toEqual({ url: "https://example.org/a" }));
  });
});
