import { fireEvent, render, screen, waitFor, within } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import { useState } from "react";
import { describe, expect, it, vi } from "vitest";
import { HtmlContent, InlineCode, SizeDelta, StatItem, sanitizeHtml } from "@/components/content";
import { AutoGrid } from "@/components/layout";
import { formatBytes, percentChange } from "@/components/format";
import { NumberCommitInput, Switch } from "@/components/forms";
import { Modal } from "@/components/Modal";
import { Tabs, TabsContent, TabsTrigger } from "@/components/Tabs";

describe("formatting helpers", () => {
  it.each([
    [1023, "1023 B"],
    [1024, "1.0 KB"],
    [100 * 1024, "100 KB"],
    [1536 * 1024, "1.5 MB"],
    [5 * 1024 ** 5, "5120 TB"],
    [-1, "—"],
    [NaN, "—"],
  ])("formatBytes(%d) is %s", (bytes, text) => {
    expect(formatBytes(bytes)).toBe(text);
  });

  it("computes the change in percent, 0 when there is nothing before", () => {
    expect(percentChange(0, 50)).toBe(0);
    expect(percentChange(200, 50)).toBe(-75);
    render(<SizeDelta before={2048} after={1024} />);
    const after = screen.getByTestId("size-delta-after");
    expect(after).toHaveTextContent("1.0 KB (-50.0%)");
    expect(after).toHaveClass("text-green-500");
  });

  it("writes a growth without a plus sign, red, after one blank past the arrow", () => {
    const { container } = render(<SizeDelta before={1000} after={1200} />);
    expect(container.firstElementChild!.textContent).toBe("1000 B → 1.2 KB (20.0%)");
    expect(screen.getByTestId("size-delta-after")).toHaveClass("text-red-500");
  });
});

describe("HtmlContent", () => {
  it("removes scripts, handlers and script URLs before insertion", () => {
    const clean = sanitizeHtml('<p onclick="x()">hi</p><script>alert(1)</script><a href="javascript:alert(1)">l</a><img src=x onerror="y()"><iframe src="https://e.example"></iframe>');
    expect(clean).not.toMatch(/script|onclick|onerror|javascript:|iframe/i);
    expect(clean).toContain("<p>hi</p>");
    const { container } = render(<HtmlContent html="<h1>Title</h1><script>bad()</script>" compact />);
    const block = container.firstElementChild!;
    expect(block).toHaveClass("markdown-content", "markdown-content--compact");
    expect(block.innerHTML).toBe("<h1>Title</h1>");
  });
});

function ModalHarness(props: { closeOnEscape?: boolean; closeOnBackdrop?: boolean; empty?: boolean }) {
  const [open, setOpen] = useState(false);
  return (
    <>
      <button onClick={() => setOpen(true)}>open</button>
      <Modal open={open} onClose={() => setOpen(false)} title="Dialog" {...props}>
        {props.empty ? <p>Nothing to focus</p> : (
          <>
            <input aria-label="first" />
            <button>middle</button>
            <button disabled>disabled</button>
            <a href="#x">last</a>
          </>
        )}
      </Modal>
    </>
  );
}

describe("Modal", () => {
  it("focuses the first control (its close button), wraps Tab both ways, closes on Escape and gives focus back", async () => {
    const user = userEvent.setup();
    render(<ModalHarness />);
    const opener = screen.getByText("open");
    await user.click(opener);
    const dialog = screen.getByRole("dialog");
    expect(dialog).toHaveAttribute("aria-modal", "true");
    expect(document.body.style.overflow).toBe("hidden");
    expect(screen.getByLabelText("Close")).toHaveFocus();
    await user.tab({ shift: true });
    expect(screen.getByText("last")).toHaveFocus();
    await user.tab();
    expect(screen.getByLabelText("Close")).toHaveFocus();
    await user.tab();
    expect(screen.getByLabelText("first")).toHaveFocus();
    await user.keyboard("{Escape}");
    expect(screen.queryByRole("dialog")).toBeNull();
    expect(opener).toHaveFocus();
    expect(document.body.style.overflow).toBe("");
  });

  it("keeps Shift+Tab inside as WebKitGTK names it (key \"Unidentified\", code \"Tab\"), both ways", async () => {
    const user = userEvent.setup();
    render(<ModalHarness />);
    await user.click(screen.getByText("open"));
    const press = (shiftKey: boolean) => {
      const event = new KeyboardEvent("keydown", { key: shiftKey ? "Unidentified" : "Tab", code: "Tab", shiftKey, bubbles: true, cancelable: true });
      document.activeElement!.dispatchEvent(event);
      return event.defaultPrevented;
    };
    expect(screen.getByLabelText("Close")).toHaveFocus();
    expect(press(true)).toBe(true);
    expect(screen.getByText("last")).toHaveFocus();
    expect(press(true)).toBe(true);
    expect(screen.getByText("middle")).toHaveFocus();
    expect(press(false)).toBe(true);
    expect(screen.getByText("last")).toHaveFocus();
  });

  it("stays open on Escape and overlay clicks when told to, and keeps focus on the dialog when nothing else can take it", async () => {
    const user = userEvent.setup();
    render(<ModalHarness closeOnEscape={false} closeOnBackdrop={false} empty />);
    await user.click(screen.getByText("open"));
    await user.keyboard("{Escape}");
    fireEvent.click(screen.getByTestId("modal-overlay"));
    expect(screen.getByRole("dialog")).toBeInTheDocument();
    // The close button is the only control; Tab cycles on it.
    await user.tab();
    expect(screen.getByLabelText("Close")).toHaveFocus();
  });

  it("goes round only the controls that can take the focus, passing over every kind that cannot", async () => {
    const user = userEvent.setup();
    function WithUnfocusable() {
      return (
        <Modal open onClose={() => {}} title="Dialog">
          <form>
            <input aria-label="first" />
            <button type="submit" hidden />
            <div hidden>
              <button>in hidden</button>
            </div>
            <div style={{ display: "none" }}>
              <button>in display none</button>
            </div>
            <div style={{ visibility: "hidden" }}>
              <button>in visibility hidden</button>
            </div>
            <fieldset disabled>
              <button>in disabled fieldset</button>
            </fieldset>
            <div inert>
              <button>in inert</button>
            </div>
            <button tabIndex={-1}>taken out</button>
            <a>no address</a>
            <a href="#x">last</a>
          </form>
        </Modal>
      );
    }
    render(<WithUnfocusable />);
    const ring = [screen.getByLabelText("Close"), screen.getByLabelText("first"), screen.getByText("last")];
    expect(ring[0]).toHaveFocus();
    for (let press = 1; press <= ring.length + 1; press++) {
      await user.tab();
      expect(ring[press % ring.length]).toHaveFocus();
    }
    for (let press = 1; press <= ring.length + 1; press++) {
      await user.tab({ shift: true });
      expect(ring[(((1 - press) % ring.length) + ring.length) % ring.length]).toHaveFocus();
    }
  });

  it("keeps every key from the window and the document while it is shown, its own keys included, and lets them through once closed", async () => {
    const user = userEvent.setup();
    const heard: string[] = [];
    const onWindow = (event: KeyboardEvent) => heard.push(`window ${event.type} ${event.key}`);
    const onDocument = (event: KeyboardEvent) => heard.push(`document ${event.type} ${event.key}`);
    window.addEventListener("keydown", onWindow);
    document.addEventListener("keyup", onDocument);
    try {
      render(<ModalHarness />);
      await user.click(screen.getByText("open"));
      await user.click(screen.getByLabelText("first"));
      await user.keyboard("ab{Control>}f{/Control}");
      // The field still types what it is given.
      expect(screen.getByLabelText("first")).toHaveValue("ab");
      // Escape closes the dialog on its way in and still goes no further; its release comes once
      // nothing is shown.
      await user.keyboard("{Escape}");
      expect(screen.queryByRole("dialog")).toBeNull();
      expect(heard).toEqual(["document keyup Escape"]);
      await user.keyboard("n");
      expect(heard).toEqual(["document keyup Escape", "window keydown n", "document keyup n"]);
    } finally {
      window.removeEventListener("keydown", onWindow);
      document.removeEventListener("keyup", onDocument);
    }
  });

  it("closes on an overlay click but not on a click inside the dialog", async () => {
    const user = userEvent.setup();
    render(<ModalHarness />);
    await user.click(screen.getByText("open"));
    fireEvent.click(screen.getByRole("dialog"));
    expect(screen.getByRole("dialog")).toBeInTheDocument();
    fireEvent.click(screen.getByTestId("modal-overlay"));
    expect(screen.queryByRole("dialog")).toBeNull();
  });
});

// Two dialogs open at once, as when an agent's approval waits under the quit dialog: each is opened
// and closed by its own button (or by the test), in any order.
function TwoModals() {
  const [open, setOpen] = useState({ under: false, over: false });
  const set = (name: "under" | "over", value: boolean) => setOpen((current) => ({ ...current, [name]: value }));
  return (
    <>
      <button onClick={() => set("under", true)}>open under</button>
      <button onClick={() => set("over", true)}>open over</button>
      <button onClick={() => set("under", false)}>withdraw under</button>
      <Modal open={open.under} onClose={() => set("under", false)} title="Under" initialFocus="dialog">
        <button>Deny</button>
        <button>Allow</button>
      </Modal>
      <Modal open={open.over} onClose={() => set("over", false)} title="Over">
        <button>Cancel</button>
        <button>Quit and stop all</button>
      </Modal>
    </>
  );
}

describe("two dialogs at once", () => {
  const dialog = (title: string) => screen.getByRole("dialog", { name: title });
  const openBoth = async (user: ReturnType<typeof userEvent.setup>) => {
    await user.click(screen.getByText("open under"));
    // The second opens while the first is shown (an approval arriving, a close requested).
    screen.getByText("open over").click();
    await screen.findByRole("dialog", { name: "Over" });
  };

  it("gives Escape and Tab to the one in front only, then to the one below with the focus back in it", async () => {
    const user = userEvent.setup();
    render(<TwoModals />);
    await openBoth(user);
    const over = dialog("Over");
    expect(within(over).getByLabelText("Close")).toHaveFocus();
    const reached: string[] = [];
    for (let i = 0; i < 3; i++) {
      await user.tab();
      reached.push((document.activeElement as HTMLElement).textContent ?? "");
    }
    expect(reached).toEqual(["Cancel", "Quit and stop all", "×"]);
    await user.tab({ shift: true });
    expect(within(over).getByText("Quit and stop all")).toHaveFocus();
    // Drawn in front of the one below, which is out of reach: inert, and hidden from screen readers.
    const z = (title: string) => Number((screen.getByRole("dialog", { name: title, hidden: true }).parentElement as HTMLElement).style.zIndex);
    expect(z("Over")).toBeGreaterThan(z("Under"));
    expect(screen.queryByRole("dialog", { name: "Under" })).toBeNull();
    expect(screen.getByRole("dialog", { name: "Under", hidden: true }).closest("[inert]")).not.toBeNull();

    await user.keyboard("{Escape}");
    expect(screen.queryByRole("dialog", { name: "Over" })).toBeNull();
    const under = dialog("Under");
    expect(under).toHaveFocus();
    expect(document.body.style.overflow).toBe("hidden");
    await user.tab();
    expect(within(under).getByLabelText("Close")).toHaveFocus();
    await user.keyboard("{Escape}");
    expect(screen.queryByRole("dialog")).toBeNull();
    expect(document.body.style.overflow).toBe("");
  });

  it.each([
    ["the one below first", ["withdraw under", "Escape"]],
    ["the one in front first", ["Escape", "Escape"]],
  ])("gives the body its overflow back once both closed, %s", async (_, steps) => {
    document.body.style.overflow = "auto";
    const user = userEvent.setup();
    render(<TwoModals />);
    await openBoth(user);
    for (const step of steps) {
      expect(document.body.style.overflow).toBe("hidden");
      if (step === "Escape") await user.keyboard("{Escape}");
      else screen.getByText(step).click();
      await Promise.resolve();
    }
    await waitFor(() => expect(screen.queryByRole("dialog")).toBeNull());
    expect(document.body.style.overflow).toBe("auto");
    document.body.style.overflow = "";
  });

  it("leaves only the one in front within reach: the page and the one below inert and hidden, each given back as it was", async () => {
    const user = userEvent.setup();
    const { container } = render(<TwoModals />);
    // Something of the page's own, inert and hidden before any dialog: it stays so throughout.
    const own = document.createElement("div");
    own.setAttribute("inert", "");
    own.setAttribute("aria-hidden", "false");
    document.body.appendChild(own);
    const covered = () =>
      [...document.body.children].filter((el) => el !== own).map((el) => [el.hasAttribute("inert"), el.getAttribute("aria-hidden")]);
    const overlay = (title: string) => screen.getByRole("dialog", { name: title, hidden: true }).parentElement!;
    try {
      await openBoth(user);
      expect([container, overlay("Under"), overlay("Over")].map((el) => [el.hasAttribute("inert"), el.getAttribute("aria-hidden")])).toEqual([
        [true, "true"],
        [true, "true"],
        [false, null],
      ]);
      await user.keyboard("{Escape}");
      expect(covered()).toEqual([
        [true, "true"],
        [false, null],
      ]);
      await user.keyboard("{Escape}");
      expect(covered()).toEqual([[false, null]]);
      expect([own.hasAttribute("inert"), own.getAttribute("aria-hidden")]).toEqual([true, "false"]);
    } finally {
      own.remove();
    }
  });

  it("gives the focus, once the one in front closes, to where it was before the one closed under it", async () => {
    const user = userEvent.setup();
    render(<TwoModals />);
    const opener = screen.getByText("open under");
    await openBoth(user);
    screen.getByText("withdraw under").click();
    await waitFor(() => expect(screen.queryByRole("dialog", { name: "Under" })).toBeNull());
    // The one in front keeps the focus it had.
    expect(within(dialog("Over")).getByLabelText("Close")).toHaveFocus();
    await user.keyboard("{Escape}");
    expect(screen.queryByRole("dialog")).toBeNull();
    expect(opener).toHaveFocus();
  });
});

describe("Switch", () => {
  it("renders only its button without label or description, and a disabled one ignores every key and click", async () => {
    const user = userEvent.setup();
    const change = vi.fn();
    const { container } = render(<Switch checked={false} onCheckedChange={change} disabled />);
    expect(container.children).toHaveLength(1);
    const button = screen.getByRole("switch");
    await user.click(button);
    button.focus();
    await user.keyboard(" {Enter}");
    expect(change).not.toHaveBeenCalled();
  });

  it("toggles from its label and links label and description", async () => {
    const user = userEvent.setup();
    const change = vi.fn();
    render(<Switch checked onCheckedChange={change} label="Guard" description="Ask first" />);
    const button = screen.getByRole("switch", { name: "Guard" });
    expect(button).toHaveAccessibleDescription("Ask first");
    await user.click(screen.getByText("Guard"));
    expect(change).toHaveBeenCalledWith(false);
  });
});

describe("NumberCommitInput", () => {
  it("shows the normalised value right after leaving the field or pressing Enter", async () => {
    const user = userEvent.setup();
    const commit = vi.fn((text: string) => (Number(text) === 0 ? 100 : Number(text)));
    render(<NumberCommitInput value={5} onCommit={commit} aria-label="lines" />);
    const input = screen.getByLabelText("lines");
    await user.clear(input);
    await user.type(input, "0");
    await user.tab();
    expect(input).toHaveValue(100);
    await user.clear(input);
    await user.type(input, "42{Enter}");
    expect(commit).toHaveBeenLastCalledWith("42");
    expect(input).toHaveValue(42);
  });
});

describe("Tabs", () => {
  it("shows the active content and fails loudly outside Tabs", async () => {
    const user = userEvent.setup();
    render(
      <Tabs defaultValue="a">
        <TabsTrigger value="a">A</TabsTrigger>
        <TabsTrigger value="b">B</TabsTrigger>
        <TabsContent value="a">first</TabsContent>
        <TabsContent value="b">second</TabsContent>
      </Tabs>,
    );
    expect(screen.getByText("first")).toBeInTheDocument();
    await user.click(screen.getByText("B"));
    expect(screen.queryByText("first")).toBeNull();
    expect(screen.getByText("second")).toBeInTheDocument();
    vi.spyOn(console, "error").mockImplementation(() => {});
    expect(() => render(<TabsContent value="a">x</TabsContent>)).toThrow("TabsContent must be used within Tabs");
    expect(() => render(<TabsTrigger value="a">x</TabsTrigger>)).toThrow("TabsTrigger must be used within Tabs");
  });
});

describe("page blocks", () => {
  it("draws a figure as a padded, bordered tile with its colour's strong shade and takes extra classes", () => {
    render(<StatItem value={3} label="Records" color="green" className="w-40" />);
    const tile = screen.getByTestId("stat-item");
    expect(tile).toHaveClass("p-4", "edge", "rounded-md", "bg-gray-100", "w-40");
    expect(screen.getByText("3")).toHaveClass("text-3xl", "text-green-600", "dark:text-green-400");
  });

  it("fits as many columns of the least width as there is room for, sharing the rest", () => {
    const { container } = render(<AutoGrid minWidth="200px" />);
    expect((container.firstElementChild as HTMLElement).style.gridTemplateColumns).toBe("repeat(auto-fit, minmax(200px, 1fr))");
  });

  it("sets inline code in a bordered chip, 8 px from its copy button", () => {
    const { container } = render(<InlineCode copyable>npm ci</InlineCode>);
    expect(container.firstElementChild).toHaveClass("gap-2");
    expect(screen.getByText("npm ci")).toHaveClass("edge", "px-2", "py-1");
  });
});
