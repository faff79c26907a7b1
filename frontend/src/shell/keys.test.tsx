// The keyboard layer mounted in the app root: palette, shortcuts, switcher and clipboard offers.
import { act, render, screen, waitFor } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import { MemoryRouter, useLocation } from "react-router-dom";
import { ROUTER_FUTURE } from "@/state/routerFuture";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { setTransport } from "@/platform";
import { ClipboardDetectionProvider, useClipboardDetection, usePrefill } from "@/providers/clipboardDetection";
import { AppProviders } from "@/shell/AppProviders";
import { KeyboardLayer } from "@/shell/KeyboardLayer";
import { loadAppSettings } from "@/state/settings";
import { ToolsContext } from "@/shell/tools/ToolsContext";
import type { ToolEntry } from "@/pages/registry";
import { LockIcon } from "@/icons";
import { Modal } from "@/components/Modal";
import { installFakeCore, type FakeCore } from "@/platform/testing/fakeCore";
import { HISTORY_BUTTON_EVENT } from "@/shell/recent/RecentPagesSwitcher";

let path = "";
function LocationProbe() {
  const location = useLocation();
  path = location.pathname + location.search;
  return null;
}

const jwtTool: ToolEntry = { id: "jwt-debugger", name: "JWT Debugger", path: "/jwt-debugger", icon: LockIcon, description: "Decode tokens", category: "Security Tools" };

function mount(at = "/", tools: readonly ToolEntry[] = []) {
  return render(
    <ToolsContext.Provider value={tools}>
      <AppProviders>
        <MemoryRouter future={ROUTER_FUTURE} initialEntries={[at]}>
          <main>
            <p>page</p>
          </main>
          <KeyboardLayer />
          <LocationProbe />
          <PrefillProbe />
        </MemoryRouter>
      </AppProviders>
    </ToolsContext.Provider>,
  );
}

let handedOver: string | undefined;
function PrefillProbe() {
  const location = useLocation();
  return location.pathname === "/jwt-debugger" ? <TakePrefill /> : null;
}
function TakePrefill() {
  handedOver = usePrefill("jwt-debugger");
  return null;
}

// jsdom lacks what the list library measures with.
globalThis.ResizeObserver ??= class {
  observe() {}
  unobserve() {}
  disconnect() {}
} as unknown as typeof ResizeObserver;
Element.prototype.scrollIntoView ??= function () {};

let core: FakeCore;
beforeEach(() => {
  localStorage.clear();
  core = installFakeCore({ "clipboard|read_text": () => null });
});
afterEach(() => {
  setTransport(null);
  vi.useRealTimers();
});

describe("command palette", () => {
  it("toggles with Ctrl+K, lists its groups and runs a settings entry", async () => {
    const user = userEvent.setup();
    mount();
    await user.keyboard("{Control>}k{/Control}");
    expect(screen.getByPlaceholderText("Jump to tools, projects, agents & terminals…")).toHaveFocus();
    const headings = Array.from(document.querySelectorAll("[cmdk-group-heading]")).map((h) => h.textContent);
    expect(headings).toEqual(["Skills", "Settings"]);
    await user.keyboard("appear");
    await user.keyboard("{Enter}");
    expect(document.querySelector("[cmdk-root]")).toBeNull();
    expect(path).toBe("/settings/appearance");
    await user.keyboard("{Control>}k{/Control}");
    expect(document.querySelector("[cmdk-root]")).not.toBeNull();
    await user.keyboard("{Escape}");
    expect(document.querySelector("[cmdk-root]")).toBeNull();
  });

  it("opens on the window event and keeps the shortcuts away while open", async () => {
    const user = userEvent.setup();
    mount();
    act(() => void window.dispatchEvent(new Event("corvexa:open-command-palette")));
    expect(document.querySelector("[cmdk-root]")).not.toBeNull();
    await user.keyboard("{Control>}={/Control}");
    expect(loadAppSettings().fontSize).toBeUndefined();
  });
});

describe("shortcuts", () => {
  it("changes the font size within its bounds and opens the help overlay", async () => {
    const user = userEvent.setup();
    mount();
    for (let i = 0; i < 8; i++) await user.keyboard("{Control>}={/Control}");
    expect(loadAppSettings().fontSize).toBe(20);
    await user.keyboard("{Control>}0{/Control}");
    expect(loadAppSettings().fontSize).toBe(14);
    await user.keyboard("{Control>}/{/Control}");
    expect(screen.getByRole("dialog", { name: "Keyboard shortcuts" })).toBeInTheDocument();
    await user.keyboard("{Control>}/{/Control}");
    expect(screen.queryByRole("dialog")).toBeNull();
    await user.keyboard("{Control>},{/Control}");
    expect(path).toBe("/settings/general");
  });

  it("Ctrl+/ leaves the shortcuts overlay open while a dialog above it is in front", async () => {
    const user = userEvent.setup();
    mount();
    await user.keyboard("{Control>}/{/Control}");
    expect(screen.getByRole("dialog", { name: "Keyboard shortcuts" })).toBeInTheDocument();
    const above = render(
      <Modal open onClose={() => {}} title="Approval">
        <button type="button">Deny</button>
      </Modal>,
    );
    await user.keyboard("{Control>}/{/Control}");
    // Still open, under the dialog in front: hidden from screen readers until that one closes.
    expect(screen.queryByRole("dialog", { name: "Keyboard shortcuts" })).toBeNull();
    expect(screen.getByRole("dialog", { name: "Keyboard shortcuts", hidden: true }).closest("[inert]")).not.toBeNull();
    above.unmount();
    expect(screen.getByRole("dialog", { name: "Keyboard shortcuts" })).toBeInTheDocument();
    await user.keyboard("{Control>}/{/Control}");
    expect(screen.queryByRole("dialog", { name: "Keyboard shortcuts" })).toBeNull();
  });

  it("Ctrl+backquote with nobody waiting shows the toast for 1.5 s", async () => {
    vi.useFakeTimers({ shouldAdvanceTime: true });
    const user = userEvent.setup({ advanceTimers: vi.advanceTimersByTime });
    mount();
    await user.keyboard("{Control>}`{/Control}");
    expect(screen.getByText("No agents waiting")).toBeInTheDocument();
    act(() => void vi.advanceTimersByTime(1_600));
    expect(screen.queryByText("No agents waiting")).toBeNull();
  });
});

describe("recent pages switcher", () => {
  it("a tap of Ctrl+Tab goes back to the previous page without showing cards", async () => {
    const user = userEvent.setup();
    mount("/settings/general");
    await user.keyboard("{Control>},{/Control}"); // stays on settings
    act(() => void window.dispatchEvent(new Event("corvexa:open-command-palette")));
    await user.keyboard("{Escape}");
    await user.keyboard("{Control>}k{/Control}");
    await user.keyboard("home");
    await user.keyboard("{Enter}");
    expect(path).toBe("/");
    await user.keyboard("{Control>}{Tab}{/Control}");
    expect(path).toBe("/settings/general");
    expect(screen.queryByRole("listbox", { name: "Recent pages" })).toBeNull();
    // Ctrl+Shift+Tab as WebKitGTK names it (key "Unidentified", code "Tab") taps back the other way.
    const key = (type: string, init: KeyboardEventInit) =>
      act(() => void document.body.dispatchEvent(new KeyboardEvent(type, { bubbles: true, cancelable: true, ...init })));
    key("keydown", { key: "Unidentified", code: "Tab", ctrlKey: true, shiftKey: true });
    key("keyup", { key: "Unidentified", code: "Tab", ctrlKey: true, shiftKey: true });
    key("keyup", { key: "Control", code: "ControlLeft", shiftKey: true });
    expect(path).toBe("/");
  });
});

describe("mouse history buttons", () => {
  it("the window's back and forward buttons step once, and not under the palette or a dialog", async () => {
    const user = userEvent.setup();
    mount("/settings/general");
    await user.keyboard("{Control>}k{/Control}");
    await user.keyboard("home");
    await user.keyboard("{Enter}");
    expect(path).toBe("/");
    await waitFor(() => expect(core.calls).toContainEqual({ cmd: "event|listen", args: { event: HISTORY_BUTTON_EVENT } }));
    const press = (step: unknown) => act(() => core.emit(HISTORY_BUTTON_EVENT, { step }));
    press(-1);
    expect(path).toBe("/settings/general");
    press(1);
    expect(path).toBe("/");
    for (const step of [0, 2, "-1", null]) press(step);
    expect(path).toBe("/");
    await user.keyboard("{Control>}k{/Control}");
    expect(document.querySelector("[cmdk-root]")).not.toBeNull();
    press(-1);
    expect(path).toBe("/");
    await user.keyboard("{Escape}");
    expect(document.querySelector("[cmdk-root]")).toBeNull();
    const dialog = render(
      <Modal open onClose={() => {}} title="Approval">
        <button type="button">Deny</button>
      </Modal>,
    );
    press(-1);
    expect(path).toBe("/");
    dialog.unmount();
    press(-1);
    expect(path).toBe("/settings/general");
  });
});

describe("clipboard detection", () => {
  function Probe() {
    const { detection, dismiss, setEnabled, setPrefill } = useClipboardDetection();
    return (
      <div>
        <span data-testid="offer">{detection ? `${detection.label}:${detection.content}` : "none"}</span>
        <button onClick={dismiss}>dismiss</button>
        <button onClick={() => setEnabled(false)}>off</button>
        <button onClick={() => setEnabled(true)}>on</button>
        <button onClick={() => setPrefill("json-formatter", "[1]")}>prefill</button>
      </div>
    );
  }

  it("reads at mount and on focus, ignores a text it already read, and forgets the offer when switched off", async () => {
    const user = userEvent.setup();
    let clip: string | null = " 2524608000 ";
    const read = vi.fn(async () => {
      if (clip === null) throw new Error("no text");
      return clip;
    });
    render(
      <ClipboardDetectionProvider readText={read}>
        <Probe />
      </ClipboardDetectionProvider>,
    );
    const offer = () => screen.getByTestId("offer").textContent;
    await waitFor(() => expect(offer()).toBe("Unix timestamp:2524608000"));
    await user.click(screen.getByText("dismiss"));
    act(() => void window.dispatchEvent(new Event("focus")));
    await waitFor(() => expect(read).toHaveBeenCalledTimes(2));
    expect(offer()).toBe("none");
    clip = "not anything";
    act(() => void window.dispatchEvent(new Event("focus")));
    await waitFor(() => expect(read).toHaveBeenCalledTimes(3));
    expect(offer()).toBe("none");
    clip = "#abc";
    act(() => void window.dispatchEvent(new Event("focus")));
    await waitFor(() => expect(offer()).toBe("Color:#abc"));
    clip = null;
    act(() => void window.dispatchEvent(new Event("focus")));
    await waitFor(() => expect(read).toHaveBeenCalledTimes(5));
    expect(offer()).toBe("Color:#abc");
    await user.click(screen.getByText("off"));
    expect(offer()).toBe("none");
    expect(JSON.parse(localStorage.getItem("corvexa-settings")!)).toEqual({ clipboardDetect: false });
    act(() => void window.dispatchEvent(new Event("focus")));
    expect(read).toHaveBeenCalledTimes(5);
    clip = "#abc";
    await user.click(screen.getByText("on"));
    await waitFor(() => expect(read).toHaveBeenCalledTimes(6));
    expect(offer()).toBe("none");
  });

  it("offers a copied JWT when its tool exists and hands it over on Open", async () => {
    const b64 = (t: string) => btoa(t).replace(/=+$/, "");
    const token = `${b64('{"alg":"none"}')}.${b64('{"sub":"1"}')}.`;
    installFakeCore({ "clipboard|read_text": () => token });
    const user = userEvent.setup();
    mount("/", [jwtTool]);
    const notice = await screen.findByTestId("clipboard-suggestion");
    expect(notice).toHaveTextContent("JWT token in your clipboard");
    await user.keyboard("{Control>}k{/Control}");
    expect(screen.getByText(/from clipboard in/)).toHaveTextContent("Open JWT token from clipboard in JWT Debugger");
    await user.keyboard("zzzz-nothing");
    expect(screen.getByText(/from clipboard in/)).toBeInTheDocument();
    await user.keyboard("{Escape}");
    await user.click(screen.getByRole("button", { name: "Open in JWT Debugger" }));
    expect(path).toBe("/jwt-debugger");
    expect(handedOver).toBe(token);
    expect(screen.queryByTestId("clipboard-suggestion")).toBeNull();
  });

  it("offers nothing when the tool is missing", async () => {
    const core = installFakeCore({ "clipboard|read_text": () => "#fff" });
    mount("/", [jwtTool]);
    await waitFor(() => expect(core.commands()).toContain("clipboard|read_text"));
    // The read is answered through promises alone, so once one task has passed it has been handled.
    await act(() => new Promise((resolve) => setTimeout(resolve, 0)));
    expect(screen.queryByTestId("clipboard-suggestion")).toBeNull();
  });

  it("hands a prefill once to the tool it belongs to", async () => {
    const user = userEvent.setup();
    const seen: (string | undefined)[] = [];
    function Tool({ id }: { id: string }) {
      seen.push(`${id}=${usePrefill(id)}`);
      return null;
    }
    const view = render(
      <ClipboardDetectionProvider readText={async () => null}>
        <Probe />
      </ClipboardDetectionProvider>,
    );
    await user.click(screen.getByText("prefill"));
    view.rerender(
      <ClipboardDetectionProvider readText={async () => null}>
        <Probe />
        <Tool id="jwt-debugger" />
        <Tool id="json-formatter" />
      </ClipboardDetectionProvider>,
    );
    expect(seen.slice(0, 2)).toEqual(["jwt-debugger=undefined", "json-formatter=[1]"]);
  });
});
