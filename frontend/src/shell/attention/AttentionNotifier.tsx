import { useEffect, useMemo, useRef } from "react";
import { useNavigate } from "react-router-dom";
import { appWindow, image, invoke, listen, notification } from "@/platform";
import { useWorkspace, type Activity } from "@/providers/workspace";
import { isMacPlatform } from "@/shell/platformInfo";
import { booleanOr, loadAppSettings } from "@/state/settings";
import { ATTENTION_STATES, isLive } from "@/workspace/rules/attention";
import { sessionPath } from "@/workspace/rules";
import { badgeCount, badgeIcon, createBadgeApplier, notificationText, shouldNotify, type Permission } from "./notifier";

export async function showDesktopNotification(title: string, body: string, target?: string | null): Promise<boolean | undefined> {
  // Read at each notification, so switching "Show notifications" off takes effect at once.
  if (!booleanOr(loadAppSettings().showNotifications, true)) return undefined;
  try {
    const result = await invoke<{ clickEvents?: boolean } | null>("show_notification", { title, body, target: target ?? null });
    return result?.clickEvents;
  } catch {
    return undefined;
  }
}

async function askPermission(): Promise<Permission> {
  try {
    const web = typeof Notification === "undefined" ? "default" : Notification.permission;
    let granted = web === "default" ? await notification.isPermissionGranted() : web === "granted";
    if (!granted) granted = (await notification.requestPermission()) === "granted";
    return granted ? "yes" : "no";
  } catch {
    return "no";
  }
}

async function applyBadge(count: number): Promise<void> {
  if (isMacPlatform()) return appWindow.setBadgeCount(count > 0 ? count : undefined);
  if (count === 0) return appWindow.setOverlayIcon(null);
  return appWindow.setOverlayIcon(await image.fromRgba(badgeIcon(), 16, 16));
}

export function AttentionNotifier() {
  const workspace = useWorkspace();
  const navigate = useNavigate();
  const latest = useRef({ workspace, navigate });
  latest.current = { workspace, navigate };
  const state = useRef({
    focused: typeof document !== "undefined" && document.hasFocus(),
    lastStates: new Map<string, string>(),
    pending: null as string | null,
    permission: "unknown" as Permission,
  });

  useEffect(() => {
    let live = true;
    const notifier = state.current;
    void askPermission().then((answer) => {
      if (live) notifier.permission = answer;
    });

    const running = (id: string) => isLive(latest.current.workspace.processes[id]?.lifecycleState);
    const openSession = (target: string) => {
      const { workspace, navigate } = latest.current;
      const session = workspace.sessions.find((s) => s.id === target);
      if (!session || !running(target) || !ATTENTION_STATES.includes(notifier.lastStates.get(target) ?? "")) return;
      navigate(sessionPath(session.projectId, target));
    };
    const onActivity = (payload: { id: string } & Activity) => {
      const { id, ...activity } = payload;
      const previous = notifier.lastStates.get(id);
      notifier.lastStates.set(id, activity.state);
      const isRunning = running(id);
      if (!shouldNotify({ focused: notifier.focused, running: isRunning, next: activity.state, previous, permission: notifier.permission })) return;
      const { sessions, projects } = latest.current.workspace;
      const session = sessions.find((s) => s.id === id);
      if (!session) return;
      const text = notificationText(session, activity, activity.state, isRunning, projects.find((p) => p.id === session.projectId)?.name);
      notifier.pending = id;
      void showDesktopNotification(text.title, text.body, id).then((clickEvents) => {
        if (clickEvents === true && notifier.pending === id) notifier.pending = null;
      });
    };
    const onActivated = (payload: { target?: string | null } | null) => {
      notifier.pending = null;
      const target = payload?.target ?? null;
      if (target !== null) openSession(target);
    };
    const onFocus = () => {
      notifier.focused = true;
      const target = notifier.pending;
      notifier.pending = null;
      if (target) openSession(target);
    };
    const onBlur = () => {
      notifier.focused = false;
    };
    window.addEventListener("focus", onFocus);
    window.addEventListener("blur", onBlur);
    const stops = [listen("agent-activity", onActivity), listen("notification-activated", onActivated)];
    return () => {
      live = false;
      window.removeEventListener("focus", onFocus);
      window.removeEventListener("blur", onBlur);
      // A subscription that completes after unmounting is removed at once.
      for (const stop of stops) void stop.then((unlisten) => unlisten()).catch(() => {});
    };
  }, []);

  const count = badgeCount(workspace.sessions, workspace.processes, workspace.activities);
  const applyCount = useMemo(() => createBadgeApplier(applyBadge), []);
  useEffect(() => {
    void applyCount(count);
  }, [count, applyCount]);
  return null;
}
