import { useCallback, useEffect, useRef, useState, type KeyboardEvent as ReactKeyboardEvent } from "react";
import { useLocation, useNavigate } from "react-router-dom";
import { cx } from "@/components/cx";
import { GearIcon, HomeIcon, PlusIcon, RocketIcon, SparklesIcon } from "@/icons";
import { truncateLabel, useExternalPages, useFavorites } from "@/providers/externalPages";
import { skillsWithIssues, useSkills } from "@/providers/skills";
import { chordLabel } from "@/shell/platformInfo";
import { isSettingsPath } from "@/shell/settings/registry";
import { ToolCategory, externalPageToTool, groupByCategory, type ToolEntry } from "@/pages/registry";
import { useTools } from "@/shell/tools/ToolsContext";
import { takeKeyboardNavigationMark } from "@/state/focusMarks";
import {
  COLLAPSED_KEY,
  COLLAPSED_SECTIONS_KEY,
  DEFAULT_WIDTH,
  WIDTH_KEY,
  dragTo,
  readCollapsed,
  readCollapsedSections,
  readWidth,
  renderedWidth,
  startDrag,
  toggleSection,
  writeJson,
  type DragState,
} from "./layout";
import { leaveSidebar, navKeyTarget, scrollActiveIntoView, sidebarStepTarget } from "./navigation";
import { SettingsNav } from "./SettingsNav";
import { SidebarLink, navFocusRing } from "./SidebarLink";
import { SidebarSection } from "./SidebarSection";
import { SideTooltipView, useSideTooltips } from "./SideTooltip";
import { WorkspaceTree } from "@/workspace/tree/WorkspaceTree";

type SidebarEntry = ToolEntry & { favicon?: string };

export const TOGGLE_SIDEBAR_EVENT = "corvexa:toggle-sidebar";
export const SIDEBAR_STEP_EVENT = "corvexa:sidebar-step";

function useSidebarSize() {
  const [collapsed, setCollapsed] = useState(readCollapsed);
  const [width, setWidth] = useState(readWidth);
  const [drag, setDrag] = useState<DragState | null>(null);
  useEffect(() => writeJson(COLLAPSED_KEY, collapsed), [collapsed]);
  useEffect(() => writeJson(WIDTH_KEY, width), [width]);

  const beginDrag = (event: React.MouseEvent) => {
    event.preventDefault();
    let state = startDrag({ collapsed, width });
    setDrag(state);
    const body = document.body.style;
    const saved = { cursor: body.cursor, userSelect: body.userSelect };
    body.cursor = "col-resize";
    body.userSelect = "none";
    const onMove = (move: MouseEvent) => {
      state = dragTo(state, move.clientX);
      setDrag(state);
      setCollapsed(state.collapsed);
      setWidth(state.width);
    };
    const onUp = () => {
      window.removeEventListener("mousemove", onMove);
      window.removeEventListener("mouseup", onUp);
      body.cursor = saved.cursor;
      body.userSelect = saved.userSelect;
      setDrag(null);
    };
    window.addEventListener("mousemove", onMove);
    window.addEventListener("mouseup", onUp);
  };
  const resetWidth = () => {
    setCollapsed(false);
    setWidth(DEFAULT_WIDTH);
  };
  return { collapsed, setCollapsed, width, dragging: drag !== null, rendered: renderedWidth({ collapsed, width }, drag?.dragWidth ?? null), beginDrag, resetWidth };
}

function useCollapsedSections() {
  const [sections, setSections] = useState(readCollapsedSections);
  useEffect(() => writeJson(COLLAPSED_SECTIONS_KEY, sections), [sections]);
  const toggle = useCallback((label: string) => setSections((list) => toggleSection(list, label)), []);
  return [sections, toggle] as const;
}

export function Sidebar() {
  const size = useSidebarSize();
  const { collapsed, setCollapsed } = size;
  const [collapsedSections, toggle] = useCollapsedSections();
  const location = useLocation();
  const navigate = useNavigate();
  const settingsMode = isSettingsPath(location.pathname);
  const returnTo = useRef("/");
  const tooltips = useSideTooltips();
  if (!settingsMode) returnTo.current = location.pathname + location.search;

  const entriesRef = useRef<HTMLDivElement>(null);
  const settingsRef = useRef<HTMLDivElement>(null);
  const panel = () => (settingsMode ? settingsRef.current : entriesRef.current);

  useEffect(() => {
    const onToggle = () => setCollapsed((value) => !value);
    const onStep = (event: Event) => {
      const root = settingsMode ? settingsRef.current : entriesRef.current;
      const delta = Number((event as CustomEvent).detail) < 0 ? -1 : 1;
      const target = root ? sidebarStepTarget(root, delta) : null;
      if (!target) return;
      target.focus();
      target.scrollIntoView({ block: "nearest" });
    };
    window.addEventListener(TOGGLE_SIDEBAR_EVENT, onToggle);
    window.addEventListener(SIDEBAR_STEP_EVENT, onStep);
    return () => {
      window.removeEventListener(TOGGLE_SIDEBAR_EVENT, onToggle);
      window.removeEventListener(SIDEBAR_STEP_EVENT, onStep);
    };
  }, [setCollapsed, settingsMode]);

  // Only a navigation made from the keyboard moves the list; a click already shows its entry.
  useEffect(() => {
    if (!takeKeyboardNavigationMark()) return;
    let second = 0;
    const first = requestAnimationFrame(() => {
      second = requestAnimationFrame(() => {
        const area = panel()?.querySelector<HTMLElement>("[data-sidebar-scroll]");
        if (area) scrollActiveIntoView(area, location.pathname);
      });
    });
    return () => {
      cancelAnimationFrame(first);
      cancelAnimationFrame(second);
    };
    // Only the path matters here: the panel refs are read when the frames run.
  }, [location.pathname]);

  const onKeyDown = (event: ReactKeyboardEvent) => {
    const target = event.target as HTMLElement;
    if (!target.hasAttribute("data-nav-item") || event.metaKey || event.ctrlKey || event.altKey || event.shiftKey) return;
    if (event.key === "Escape") {
      event.preventDefault();
      leaveSidebar();
      return;
    }
    if (!["ArrowUp", "ArrowDown", "ArrowLeft", "ArrowRight", "Home", "End"].includes(event.key)) return;
    event.preventDefault();
    const root = panel();
    const action = root ? navKeyTarget(root, target, event.key) : null;
    if (action?.kind === "focus") action.element.focus();
    else if (action?.kind === "click") action.element.click();
  };

  const chord = chordLabel("B");
  return (
    <nav
      {...tooltips.handlers}
      aria-label="Sidebar"
      data-testid="sidebar"
      data-collapsed={collapsed ? "true" : "false"}
      style={{ width: size.rendered }}
      className={cx(
        "relative flex h-full shrink-0 flex-col edge-r border-gray-300 bg-gray-50 dark:border-line dark:bg-surface",
        !size.dragging && "transition-[width] duration-300 ease-in-out",
      )}
    >
      <SidebarHeader
        collapsed={collapsed}
        settingsMode={settingsMode}
        chord={chord}
        onToggle={() => setCollapsed((value) => !value)}
        onBack={() => navigate(returnTo.current)}
      />
      <div className="relative min-h-0 flex-1 overflow-hidden" onKeyDown={onKeyDown}>
        <div
          ref={entriesRef}
          inert={settingsMode}
          className={cx(
            "absolute inset-0 transition-[transform,opacity] duration-300",
            settingsMode ? "-translate-x-1/4 opacity-0" : "translate-x-0 opacity-100",
          )}
        >
          <EntriesPanel collapsed={collapsed} collapsedSections={collapsedSections} onToggleSection={toggle} />
        </div>
        <div
          ref={settingsRef}
          inert={!settingsMode}
          className={cx(
            "absolute inset-0 transition-[transform,opacity] duration-300",
            settingsMode ? "translate-x-0 opacity-100" : "translate-x-full opacity-0",
          )}
        >
          <SettingsNav collapsed={collapsed} onBack={() => navigate(returnTo.current)} />
        </div>
      </div>
      <div
        role="separator"
        aria-orientation="vertical"
        title="Drag to resize sidebar"
        data-testid="sidebar-resize"
        onMouseDown={size.beginDrag}
        onDoubleClick={size.resetWidth}
        className="group absolute inset-y-0 -right-1 z-10 w-2 cursor-col-resize"
      >
        <div
          className={cx(
            "mx-auto h-full transition-colors",
            size.dragging ? "w-[3px] bg-accent" : "w-px bg-transparent group-hover:bg-cyan-500/30",
          )}
        />
      </div>
      <SideTooltipView tip={tooltips.tip} />
    </nav>
  );
}

function SidebarHeader({
  collapsed,
  settingsMode,
  chord,
  onToggle,
  onBack,
}: {
  collapsed: boolean;
  settingsMode: boolean;
  chord: string;
  onToggle: () => void;
  onBack: () => void;
}) {
  return (
    <div data-corvexa-drag-region="" className={cx("relative flex h-12 shrink-0 items-center px-3", collapsed ? "justify-center" : "justify-between")}>
      {collapsed ? null : (
        <div className="relative h-6 min-w-0 flex-1 overflow-x-clip">
          <span
            className={cx(
              "heading-type absolute inset-y-0 left-0 flex items-center text-base text-paper-ink transition-[opacity,translate] duration-300 dark:text-ink-hi",
              settingsMode ? "-translate-x-4 opacity-0" : "translate-x-0 opacity-100",
            )}
            aria-hidden={settingsMode}
          >
            Corvexa
          </span>
          <span
            className={cx(
              "absolute inset-y-0 left-0 flex items-center gap-2 transition-[opacity,translate] duration-300",
              settingsMode ? "translate-x-0 opacity-100" : "translate-x-4 opacity-0 pointer-events-none",
            )}
          >
            <button
              type="button"
              aria-label="Back"
              tabIndex={settingsMode ? 0 : -1}
              onClick={onBack}
              className={cx("rounded-sm p-0.5 text-gray-700 dark:text-ink", navFocusRing)}
            >
              <span aria-hidden="true" className="text-base leading-none">
                ←
              </span>
            </button>
            <span className="heading-type text-base text-paper-ink dark:text-ink-hi">Settings</span>
          </span>
        </div>
      )}
      <button
        type="button"
        data-testid="sidebar-toggle"
        title={`${collapsed ? "Expand sidebar" : "Collapse sidebar"} (${chord})`}
        aria-label={collapsed ? "Expand sidebar" : "Collapse sidebar"}
        aria-expanded={!collapsed}
        onClick={onToggle}
        className={cx("rounded-sm p-1 text-gray-600 hover:text-paper-ink dark:text-ink-dim dark:hover:text-ink-hi", navFocusRing)}
      >
        <span aria-hidden="true" className={cx("inline-block text-base leading-none transition-transform", collapsed && "rotate-180")}>
          «
        </span>
      </button>
    </div>
  );
}

function EntriesPanel({
  collapsed,
  collapsedSections,
  onToggleSection,
}: {
  collapsed: boolean;
  collapsedSections: readonly string[];
  onToggleSection: (label: string) => void;
}) {
  const { externalPages } = useExternalPages();
  const { favorites } = useFavorites();
  const { skills } = useSkills();
  const websites: SidebarEntry[] = externalPages.map((page) => ({
    ...externalPageToTool(page, truncateLabel(page.title, 20)),
    favicon: page.favicon,
  }));
  const groups = groupByCategory(useTools());
  const allEntries: SidebarEntry[] = [...Array.from(groups.values()).flat(), ...websites];
  const favoriteEntries = allEntries.filter((entry) => favorites.includes(entry.id)).sort((a, b) => a.name.localeCompare(b.name));
  const issues = skillsWithIssues(skills);
  const section = (label: string, children: React.ReactNode) => (
    <SidebarSection key={label} label={label} collapsedSidebar={collapsed} collapsedSections={collapsedSections} onToggle={onToggleSection}>
      {children}
    </SidebarSection>
  );
  const entryLink = (entry: SidebarEntry) => (
    <SidebarLink
      key={entry.id}
      to={entry.path}
      name={entry.name}
      description={entry.description}
      icon={entry.favicon ? undefined : entry.icon}
      favicon={entry.favicon}
      collapsed={collapsed}
      favoriteId={entry.id}
    />
  );

  return (
    <div className="flex h-full flex-col">
      <div className="min-h-0 flex-1 overflow-y-auto pb-3" data-sidebar-scroll="">
        <SidebarLink to="/" name="Home" description="Home" icon={HomeIcon} collapsed={collapsed} exact />
        {collapsed ? (
          <SidebarLink to="/projects" name="Projects" description="Project workspaces" icon={RocketIcon} collapsed />
        ) : (
          section("Projects", <WorkspaceTree />)
        )}
        {collapsed ? (
          <SidebarLink to="/skills" name="Skills" description="Agent skills manager" icon={SparklesIcon} collapsed />
        ) : (
          section(
            "Skills",
            <SidebarLink
              to="/skills"
              name="All skills"
              description="Agent skills manager"
              icon={SparklesIcon}
              collapsed={false}
              exact
              trailing={
                <span className="flex items-center gap-1 font-mono text-[10px] text-gray-500 dark:text-ink-mute">
                  {issues > 0 ? (
                    <span
                      className="rounded-sm bg-amber-500 px-1 text-on-accent"
                      title={`${issues} skill${issues === 1 ? "" : "s"} with issues`}
                    >
                      {issues}
                    </span>
                  ) : null}
                  {skills.length}
                </span>
              }
            />,
          )
        )}
        {favoriteEntries.length > 0 ? section("Favorites", favoriteEntries.map(entryLink)) : null}
        {Array.from(groups.entries()).map(([category, tools]) => section(category, tools.map(entryLink)))}
        {websites.length > 0
          ? section(ToolCategory.EXTERNAL, websites.map(entryLink))
          : collapsed
            ? null
            : section(
                ToolCategory.EXTERNAL,
                <SidebarLink
                  to="/settings/external-pages"
                  name="Add website"
                  description="Add website"
                  icon={PlusIcon}
                  collapsed={false}
                  highlightActive={false}
                  italic
                />,
              )}
      </div>
      <div className="edge-t shrink-0 border-gray-300 py-1 dark:border-line">
        <SidebarLink to="/settings" name="Settings" description="Settings" icon={GearIcon} collapsed={collapsed} />
      </div>
    </div>
  );
}
