import { afterEach, describe, expect, it } from "vitest";
import { act, renderHook } from "@testing-library/react";
import { PAGE_STATE_LIMIT, PAGE_STATE_PREFIX, forgetPageStates, usePersistentState, type PersistentOptions } from "@/state/usePersistentState";
import { SETTINGS_KEY } from "@/state/settings";

const stored = (page: string) => JSON.parse(localStorage.getItem(PAGE_STATE_PREFIX + page) ?? "{}");
// One mount of a page's field: returns its value and a setter.
const mount = (page: string, field: string, initial: unknown, options: Partial<PersistentOptions> = {}) =>
  renderHook(() => usePersistentState(page, field, initial, { keep: "disk", ...options }));

afterEach(() => {
  forgetPageStates();
  localStorage.clear();
});

describe("a tool page's kept inputs", () => {
  it("come back on the next mount and from storage alone (a restart)", () => {
    const first = mount("p", "input", "");
    act(() => first.result.current[1]("typed"));
    first.unmount();
    expect(mount("p", "input", "").result.current[0]).toBe("typed");
    forgetPageStatesInMemoryOnly();
    expect(stored("p")).toEqual({ input: "typed" });
    expect(mount("p", "input", "").result.current[0]).toBe("typed");
  });

  it.each([
    ["a session field", { keep: "session" as const }, "hmac-key"],
    ["a value past the page's bound", {}, "x".repeat(PAGE_STATE_LIMIT)],
  ])("keeps %s for the session only, never in storage", (_name, options, value) => {
    const first = mount("p", "field", "", options);
    act(() => first.result.current[1](value));
    first.unmount();
    expect(mount("p", "field", "", options).result.current[0]).toBe(value);
    expect(JSON.stringify({ ...localStorage })).not.toContain(value.slice(0, 64));
  });

  it("take a session field an older build wrote off the disk, and do not use it", () => {
    localStorage.setItem(PAGE_STATE_PREFIX + "p", JSON.stringify({ url: "https://u:pw@example.com/?access_token=t", doc: "kept" }));
    expect(mount("p", "url", "", { keep: "session" }).result.current[0]).toBe("");
    expect(stored("p")).toEqual({ doc: "kept" });
  });

  it("start from the initial value and keep nothing with auto-save off", () => {
    const first = mount("p", "input", "");
    act(() => first.result.current[1]("typed"));
    first.unmount();
    localStorage.setItem(SETTINGS_KEY, JSON.stringify({ autoSave: false }));
    const off = mount("p", "input", "start");
    expect(off.result.current[0]).toBe("start");
    act(() => off.result.current[1]("not kept"));
    expect(localStorage.getItem(PAGE_STATE_PREFIX + "p")).toBeNull();
  });

  it("ignore a stored value of another shape, and a page opened with its own value keeps it", () => {
    localStorage.setItem(PAGE_STATE_PREFIX + "p", JSON.stringify({ size: "big", input: "old" }));
    expect(mount("p", "size", 512).result.current[0]).toBe(512);
    expect(mount("p", "input", "pasted", { restore: false }).result.current[0]).toBe("pasted");
  });
});

// A restart loses the module's memory but not local storage.
function forgetPageStatesInMemoryOnly() {
  const saved = { ...localStorage };
  forgetPageStates();
  for (const [key, value] of Object.entries(saved)) localStorage.setItem(key, value);
}
