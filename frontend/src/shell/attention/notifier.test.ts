// @vitest-environment node
import { describe, expect, it } from "vitest";
import type { SessionView } from "@/providers/workspace";
import { badgeCount, badgeIcon, createBadgeApplier, notificationText, shouldNotify, type ActivityTransition } from "./notifier";

describe("shouldNotify", () => {
  const base: ActivityTransition = { focused: false, running: true, next: "waiting_for_input", previous: "working", permission: "yes" };
  it.each<[string, boolean, Partial<ActivityTransition>]>([
    ["a background agent starts waiting", true, {}],
    ["permission still unknown", true, { permission: "unknown" }],
    ["first event of the session", true, { previous: undefined }],
    ["completed counts", true, { next: "completed" }],
    ["the window is focused", false, { focused: true }],
    ["the same state again", false, { previous: "waiting_for_input" }],
    ["not an attention state", false, { next: "working" }],
    ["the process has exited", false, { running: false }],
    ["permission refused", false, { permission: "no" }],
  ])("%s: %s", (_, expected, change) => {
    expect(shouldNotify({ ...base, ...change })).toBe(expected);
  });
});

describe("notificationText", () => {
  const session: SessionView = { id: "s", projectId: "p", kind: "agent", name: "helper", createdAt: "" };
  it.each([
    ["waiting_for_permission", { title: " Fix CI " }, true, "Alpha", { title: "Fix CI needs permission", body: "Alpha" }],
    ["waiting_for_input", { title: "  " }, true, "Alpha", { title: "helper has a question", body: "Alpha" }],
    ["completed", { title: "Fix CI" }, false, undefined, { title: "helper is done", body: "Corvexa" }],
  ] as const)("the text for %s", (state, activity, running, project, expected) => {
    expect(notificationText(session, activity, state, running, project)).toEqual(expected);
  });
});

describe("badge", () => {
  it("counts running agent sessions in an attention state", () => {
    const s = (id: string, kind: SessionView["kind"] = "agent"): SessionView => ({ id, projectId: "p", kind, name: id, createdAt: "" });
    const processes = {
      a: { id: "a", projectId: "p", lifecycleState: "running" as const },
      b: { id: "b", projectId: "p", lifecycleState: "exited" as const },
      t: { id: "t", projectId: "p", lifecycleState: "running" as const },
      c: { id: "c", projectId: "p", lifecycleState: "stopping" as const },
    };
    const waiting = { state: "waiting_for_input", detectedAt: "" };
    const activities = { a: waiting, b: waiting, t: waiting, c: { state: "completed", detectedAt: "" }, d: waiting };
    expect(badgeCount([s("a"), s("b"), s("t", "terminal"), s("c"), s("d")], processes, activities)).toBe(2);
  });

  it("draws an opaque red disc with a soft edge", () => {
    const icon = badgeIcon();
    const alpha = (x: number, y: number) => icon[(y * 16 + x) * 4 + 3];
    expect(icon).toHaveLength(1024);
    expect(Array.from(icon.slice(0, 3))).toEqual([220, 38, 38]);
    expect([alpha(7, 7), alpha(8, 8), alpha(0, 0), alpha(15, 0), alpha(0, 8)]).toEqual([255, 255, 0, 0, 123]);
  });

  it("applies counts one after another, the newest one, skipping repeats and retrying failures", async () => {
    const applied: number[] = [];
    let failNext = false;
    const apply = createBadgeApplier(async (count) => {
      await Promise.resolve();
      if (failNext) {
        failNext = false;
        throw new Error("no taskbar");
      }
      applied.push(count);
    });
    void apply(0);
    void apply(2);
    void apply(3);
    await apply(0);
    // The first step saw 0 as newest by the time it ran; later steps skip what is already applied.
    expect(applied).toEqual([0]);
    failNext = true;
    await apply(1);
    expect(applied).toEqual([0]);
    await apply(1);
    expect(applied).toEqual([0, 1]);
    await apply(1);
    expect(applied).toEqual([0, 1]);
  });
});
