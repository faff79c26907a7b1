import { act, render, screen } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { setTransport } from "@/platform";
import { ThemeProvider, useTheme } from "@/state/theme/ThemeProvider";
import { applyInitialTheme, isThemeId, resolveAppearance, themes } from "@/state/theme/themes";
import { installFakeCore } from "@/platform/testing/fakeCore";

// A controllable colour-scheme preference.
function fakeSystem(dark: boolean) {
  const listeners = new Set<() => void>();
  const query = {
    get matches() {
      return dark;
    },
    addEventListener: (_: string, cb: () => void) => listeners.add(cb),
    removeEventListener: (_: string, cb: () => void) => listeners.delete(cb),
  };
  vi.stubGlobal("matchMedia", () => query);
  return {
    set(next: boolean) {
      dark = next;
      listeners.forEach((cb) => cb());
    },
  };
}

const root = document.documentElement;

beforeEach(() => {
  localStorage.clear();
  root.removeAttribute("data-theme");
  root.classList.remove("dark");
});
afterEach(() => {
  vi.unstubAllGlobals();
  vi.restoreAllMocks();
  setTransport(null);
});

describe("applyInitialTheme", () => {
  it.each([
    ["a known theme and dark", "mocha", "dark", false, "mocha", true],
    ["an unknown theme id", "neon", "light", true, "industrial", false],
    ["a capitalised mode counts as auto", "solar", "Dark", true, "solar", true],
    ["missing keys: industrial, auto", null, null, false, "industrial", false],
  ])("%s", (_name, theme, mode, systemDark, expectedTheme, expectedDark) => {
    fakeSystem(systemDark);
    if (theme) localStorage.setItem("corvexa-theme", theme);
    if (mode) localStorage.setItem("theme", mode);
    applyInitialTheme();
    expect(root.getAttribute("data-theme")).toBe(expectedTheme);
    expect(root.classList.contains("dark")).toBe(expectedDark);
  });

  it("falls back to industrial and leaves the dark class alone when storage throws", () => {
    fakeSystem(false);
    root.classList.add("dark");
    vi.spyOn(Storage.prototype, "getItem").mockImplementation(() => {
      throw new Error("denied");
    });
    applyInitialTheme();
    expect(root.getAttribute("data-theme")).toBe("industrial");
    expect(root.classList.contains("dark")).toBe(true);
  });
});

describe("theme records", () => {
  it("has the six themes in picker order and resolves auto by the system", () => {
    expect(themes.map((theme) => theme.id)).toEqual(["industrial", "mocha", "arctic", "phosphor", "solar", "graphite"]);
    expect(isThemeId("graphite")).toBe(true);
    expect(isThemeId("Graphite")).toBe(false);
    expect(resolveAppearance("auto", true)).toBe("dark");
    expect(resolveAppearance("auto", false)).toBe("light");
    expect(resolveAppearance("light", true)).toBe("light");
  });
});

function Probe() {
  const theme = useTheme();
  return (
    <div>
      <span data-testid="state">{`${theme.themeId} ${theme.appearance} ${theme.resolvedAppearance} ${theme.theme.name}`}</span>
      <button onClick={() => theme.setAppearance("dark")}>dark</button>
      <button onClick={() => theme.setAppearance("auto")}>auto</button>
      <button onClick={() => theme.setThemeId("graphite")}>graphite</button>
    </div>
  );
}

const themeCalls = (core: ReturnType<typeof installFakeCore>) =>
  core.calls.filter((call) => call.cmd === "app|set_app_theme").map((call) => (call.args as { theme: unknown }).theme);

describe("ThemeProvider", () => {
  it("outside a provider answers the fixed default", () => {
    render(<Probe />);
    expect(screen.getByTestId("state").textContent).toBe("industrial auto light Industrial Amber");
  });

  it("writes an unknown stored mode back as auto at start and tells the window to follow the system", async () => {
    fakeSystem(false);
    const core = installFakeCore({ "app|set_app_theme": () => null });
    localStorage.setItem("theme", "Dark");
    localStorage.setItem("corvexa-theme", "neon");
    render(
      <ThemeProvider>
        <Probe />
      </ThemeProvider>,
    );
    expect(screen.getByTestId("state").textContent).toBe("industrial auto light Industrial Amber");
    expect(localStorage.getItem("theme")).toBe("auto");
    expect(localStorage.getItem("corvexa-theme")).toBe("neon");
    await act(async () => {});
    expect(themeCalls(core)).toEqual([null]);
  });

  it("stores and applies each choice, sending the window theme once per mode change", async () => {
    const system = fakeSystem(true);
    const core = installFakeCore({ "app|set_app_theme": () => null });
    localStorage.setItem("theme", "light");
    render(
      <ThemeProvider>
        <Probe />
      </ThemeProvider>,
    );
    expect(root.classList.contains("dark")).toBe(false);
    await act(async () => screen.getByText("dark").click());
    expect(localStorage.getItem("theme")).toBe("dark");
    expect(root.classList.contains("dark")).toBe(true);
    await act(async () => screen.getByText("auto").click());
    expect(screen.getByTestId("state").textContent).toBe("industrial auto dark Industrial Amber");
    // A system change under auto recolours the page without telling the window again.
    await act(async () => system.set(false));
    expect(root.classList.contains("dark")).toBe(false);
    expect(screen.getByTestId("state").textContent).toBe("industrial auto light Industrial Amber");
    await act(async () => screen.getByText("graphite").click());
    expect(root.getAttribute("data-theme")).toBe("graphite");
    expect(localStorage.getItem("corvexa-theme")).toBe("graphite");
    expect(themeCalls(core)).toEqual(["light", "dark", null]);
  });
});
