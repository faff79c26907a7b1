// The decisions behind desktop notifications and the attention badge, kept pure so they can be
// tested apart from the page.
import type { Activity, ProcessInfo, SessionView } from "@/providers/workspace";
import { ATTENTION_STATES, isLive } from "@/workspace/rules/attention";

export type Permission = "unknown" | "yes" | "no";

export interface ActivityTransition {
  focused: boolean;
  running: boolean;
  next: string;
  previous: string | undefined;
  permission: Permission;
}

export function shouldNotify({ focused, running, next, previous, permission }: ActivityTransition): boolean {
  return !focused && running && ATTENTION_STATES.includes(next) && next !== previous && permission !== "no";
}

export function notificationText(
  session: SessionView,
  activity: Pick<Activity, "title"> | null,
  state: string,
  running: boolean,
  projectName: string | undefined,
): { title: string; body: string } {
  const activityTitle = session.kind === "agent" && running ? activity?.title?.trim() : "";
  const name = activityTitle || session.name;
  const what = state === "waiting_for_permission" ? "needs permission" : state === "waiting_for_input" ? "has a question" : "is done";
  return { title: `${name} ${what}`, body: projectName ?? "Corvexa" };
}

export function badgeCount(
  sessions: readonly SessionView[],
  processes: Readonly<Record<string, ProcessInfo>>,
  activities: Readonly<Record<string, Activity>>,
): number {
  return sessions.filter(
    (s) => s.kind === "agent" && isLive(processes[s.id]?.lifecycleState) && ATTENTION_STATES.includes(activities[s.id]?.state ?? ""),
  ).length;
}

// A red disc of radius 7 with a one-pixel soft edge, 16 x 16 RGBA.
export function badgeIcon(): Uint8Array {
  const pixels = new Uint8Array(16 * 16 * 4);
  for (let y = 0; y < 16; y++) {
    for (let x = 0; x < 16; x++) {
      const d = Math.hypot(x + 0.5 - 8, y + 0.5 - 8);
      const at = (y * 16 + x) * 4;
      pixels.set([220, 38, 38, Math.round(255 * Math.min(1, Math.max(0, 8 - d)))], at);
    }
  }
  return pixels;
}

// Applies badge counts one after another: each request queues one step behind the last, a
// step applies the newest count recorded when it runs, and a count equal to the last one
// applied successfully is skipped. A failure leaves the last applied count so the next change
// tries again.
export function createBadgeApplier(apply: (count: number) => Promise<void>) {
  let newest = 0;
  let applied: number | null = null;
  let queue: Promise<void> = Promise.resolve();
  return (count: number): Promise<void> => {
    newest = count;
    queue = queue.then(async () => {
      const target = newest;
      if (target === applied) return;
      try {
        await apply(target);
        applied = target;
      } catch {
        // Retried on the next change.
      }
    });
    return queue;
  };
}
