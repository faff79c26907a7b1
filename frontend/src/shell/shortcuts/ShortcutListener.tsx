import { useEffect, useRef } from "react";
import { useLocation, useNavigate } from "react-router-dom";
import { invoke } from "@/platform";
import { useWorkspace } from "@/providers/workspace";
import { runPaletteAction } from "@/shell/palette/run";
import { isMacPlatform } from "@/shell/platformInfo";
import { DEFAULT_FONT_SIZE, loadAppSettings, normalizeFontSize, saveAppSettings } from "@/state/settings";
import { settingsPath } from "@/shell/settings/registry";
import { markKeyboardNavigation, requestTerminalFocus } from "@/state/focusMarks";
import { currentProject, orderedProjects, processRows, rowPath, sessionActivity } from "@/workspace/tree/model";
import { SIDEBAR_STEP_EVENT, TOGGLE_SIDEBAR_EVENT } from "@/shell/sidebar/Sidebar";
import { isEditableTarget, isInTerminal, isModalOpen, isPaletteOpen, mapShortcut, swallow, type ShortcutAction } from "./mapShortcut";

export const TOGGLE_SHORTCUTS_HELP_EVENT = "corvexa:toggle-shortcuts-help";

const REPEATABLE = ["=", "-", "+", "ArrowUp", "ArrowDown"];

export function changeFontSize(action: "font-up" | "font-down" | "font-reset"): void {
  const current = normalizeFontSize(loadAppSettings().fontSize);
  const next = action === "font-reset" ? DEFAULT_FONT_SIZE : normalizeFontSize(current + (action === "font-up" ? 1 : -1));
  if (next !== current) saveAppSettings({ fontSize: next });
}

export function ShortcutListener() {
  const workspace = useWorkspace();
  const location = useLocation();
  const navigate = useNavigate();
  // Refreshed on every render so the listener, registered once, never acts on stale lists.
  const latest = useRef({ workspace, pathname: location.pathname, navigate });
  latest.current = { workspace, pathname: location.pathname, navigate };

  useEffect(() => {
    const perform = (action: ShortcutAction) => {
      const { workspace, pathname, navigate } = latest.current;
      switch (action.type) {
        case "settings":
          return navigate(settingsPath("general"));
        case "help":
          return void window.dispatchEvent(new Event(TOGGLE_SHORTCUTS_HELP_EVENT));
        case "toggle-sidebar":
          return void window.dispatchEvent(new Event(TOGGLE_SIDEBAR_EVENT));
        case "sidebar-step":
          return void window.dispatchEvent(new CustomEvent(SIDEBAR_STEP_EVENT, { detail: action.step }));
        case "font-up":
        case "font-down":
        case "font-reset":
          return changeFontSize(action.type);
        case "project-jump": {
          const project = orderedProjects(workspace.projects)[action.index];
          if (!project) return;
          markKeyboardNavigation();
          return navigate(`/projects/${project.id}`);
        }
        case "process-jump": {
          const project = currentProject(pathname, workspace.projects);
          if (!project) return;
          const titles = Object.fromEntries(
            workspace.sessions.map((s) => [s.id, sessionActivity(s, workspace.processes, workspace.activities)?.title]),
          );
          const row = processRows(project, workspace.sessions, titles, workspace.agentTools)[action.index];
          if (!row) return;
          if (row.processId) requestTerminalFocus(row.processId);
          markKeyboardNavigation();
          return navigate(rowPath(project, row));
        }
        case "new-terminal": {
          const project = currentProject(pathname, workspace.projects);
          if (!project || project.dirMissing || workspace.busy) return;
          return void runPaletteAction({ type: "new-terminal", projectId: project.id }, { close: () => {}, navigate, workspace, invoke });
        }
      }
    };
    const onKeyDown = (event: KeyboardEvent) => {
      if (event.defaultPrevented) return;
      if (event.repeat && !REPEATABLE.includes(event.key)) return;
      const action = mapShortcut(event, {
        mac: isMacPlatform(),
        inTerminal: isInTerminal(event.target),
        editable: isEditableTarget(event.target),
      });
      if (!action || isPaletteOpen() || isModalOpen()) return;
      swallow(event);
      perform(action);
    };
    // On the document, so the recent-pages switcher (on the window, capture phase too) sees the key first.
    document.addEventListener("keydown", onKeyDown, true);
    return () => document.removeEventListener("keydown", onKeyDown, true);
  }, []);
  return null;
}
