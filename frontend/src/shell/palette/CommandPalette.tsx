import { Command } from "cmdk";
import { useCallback, useEffect, useLayoutEffect, useMemo, useRef, useState, type ReactNode } from "react";
import { useLocation, useNavigate } from "react-router-dom";
import { HomeIcon, PlusIcon, SparklesIcon, TerminalIcon, type Icon } from "@/icons";
import { useClipboardDetection } from "@/providers/clipboardDetection";
import { useExternalPages } from "@/providers/externalPages";
import { useSkills } from "@/providers/skills";
import { useWorkspace } from "@/providers/workspace";
import { invoke as coreInvoke } from "@/platform";
import { loadRecentPages, pageKey, recentItems, PALETTE_RECENT, type RecentEntry } from "@/shell/recent/recent";
import { PageIcon } from "@/shell/recent/PageIcon";
import { listSettingsPages, settingsPath } from "@/shell/settings/registry";
import { requestTerminalFocus } from "@/state/focusMarks";
import { categoryOrder, externalPageToTool, findByPath, groupByCategory } from "@/pages/registry";
import { useTools } from "@/shell/tools/ToolsContext";
import { dotClass } from "@/workspace/tree/model";
import { useAcceptDetection } from "@/shell/clipboard/ClipboardSuggestion";
import { holderMark } from "@/shell/overlayMark";
import { useDialogLayer } from "@/components/dialogStack";
import { trapTab } from "@/components/Modal";
import { runPaletteAction } from "./run";
import "./palette.css";
import { paletteFilter, recencyBoosts, skillPaletteItems, workspacePaletteItems, type BoostTarget, type PaletteAction, type PaletteItem } from "./items";

import { OPEN_COMMAND_PALETTE_EVENT } from "./open";

const itemClass =
  "flex cursor-pointer items-center gap-2 rounded px-2 py-1.5 text-sm data-[selected=true]:bg-accent data-[selected=true]:text-on-accent";
const groupClass =
  "[&_[cmdk-group-heading]]:px-2 [&_[cmdk-group-heading]]:pt-2 [&_[cmdk-group-heading]]:pb-1 [&_[cmdk-group-heading]]:font-mono [&_[cmdk-group-heading]]:text-[10px] [&_[cmdk-group-heading]]:uppercase [&_[cmdk-group-heading]]:tracking-widest [&_[cmdk-group-heading]]:text-gray-500";

function Marker({ item, icon: Glyph }: { item: PaletteItem; icon?: Icon }) {
  if (Glyph) return <Glyph size={14} />;
  if (item.attention) return <span className="w-3 text-center font-bold text-amber-500">!</span>;
  if (item.dotState) return <span className={`inline-block h-2 w-2 rounded-full ${dotClass(item.dotState)}`} />;
  return <span className="w-3" />;
}

function Entry({ item, icon, onRun }: { item: PaletteItem; icon?: Icon; onRun: (item: PaletteItem) => void }) {
  return (
    <Command.Item value={`${item.title} ${item.key}`} keywords={item.keywords} onSelect={() => onRun(item)} className={itemClass}>
      <Marker item={item} icon={icon} />
      <span className="truncate">{item.title}</span>
      <span className={`ml-auto truncate text-xs ${item.attention ? "font-bold text-amber-500" : "text-gray-500"}`}>{item.subtitle}</span>
    </Command.Item>
  );
}

function actionIcon(action: PaletteAction): Icon {
  if (action.type === "new-terminal") return TerminalIcon;
  if (action.type === "new-agent") return SparklesIcon;
  return PlusIcon;
}

const markHolder = holderMark("data-palette-open");

const isPaletteChord = (event: KeyboardEvent) => (event.ctrlKey || event.metaKey) && event.key.toLowerCase() === "k";

export function CommandPalette() {
  const [open, setOpen] = useState(false);
  useEffect(() => {
    // While the palette (or any dialog) is shown the window hears no key: the open palette closes on
    // its own chord.
    const onKeyDown = (event: KeyboardEvent) => {
      if (isPaletteChord(event)) {
        event.preventDefault();
        setOpen(true);
      }
    };
    const onOpen = () => setOpen(true);
    window.addEventListener("keydown", onKeyDown);
    window.addEventListener(OPEN_COMMAND_PALETTE_EVENT, onOpen);
    return () => {
      window.removeEventListener("keydown", onKeyDown);
      window.removeEventListener(OPEN_COMMAND_PALETTE_EVENT, onOpen);
    };
  }, []);
  return open ? <OpenPalette close={() => setOpen(false)} /> : null;
}

function OpenPalette({ close }: { close: () => void }) {
  const [query, setQuery] = useState("");
  const [recent] = useState<RecentEntry[]>(() => loadRecentPages());
  const workspace = useWorkspace();
  const { externalPages } = useExternalPages();
  const { skills } = useSkills();
  const { detection } = useClipboardDetection();
  const acceptDetection = useAcceptDetection();
  const navigate = useNavigate();
  const location = useLocation();
  const tools = useTools();
  const currentKey = pageKey(location.pathname);
  const backdrop = useRef<HTMLDivElement | null>(null);
  const holdBackdrop = useCallback((element: HTMLDivElement | null) => {
    backdrop.current = element;
    return markHolder(element);
  }, []);
  // In front, Escape closes it and Tab stays inside; under a dialog opened over it, neither.
  const zIndex = useDialogLayer(true, {
    root: () => backdrop.current,
    onKey: (event) => {
      if (event.key === "Escape") {
        event.preventDefault();
        event.stopPropagation();
        close();
      } else if (isPaletteChord(event)) {
        // The list's own binding of the chord still moves its selection up on the way.
        event.preventDefault();
        close();
      } else if (backdrop.current) trapTab(event, backdrop.current);
    },
  });
  // The field takes the focus once the layer is open: opened over a dialog, the page that holds the
  // palette is inert until then, and the field's own autofocus found it so.
  useLayoutEffect(() => {
    backdrop.current?.querySelector<HTMLInputElement>("[cmdk-input]")?.focus();
  }, []);

  const lists = workspacePaletteItems(workspace);
  const skillItems = skillPaletteItems(skills);
  // Home has its own entry right below the recent ones; listed among them too it would show twice.
  const recentList = recentItems(recent.filter((entry) => entry.key !== "/"), { workspace, externalPages, skills, findTool: (p) => findByPath(tools, p) }, PALETTE_RECENT, currentKey);
  const toolGroups = groupByCategory(tools);
  const settingsPages = listSettingsPages();
  const suggestionTool = detection ? findByPath(tools, "/" + detection.toolId) : undefined;
  const websites = useMemo(() => externalPages.map((page) => externalPageToTool(page, page.title)), [externalPages]);

  const filter = useMemo(() => {
    const targets: BoostTarget[] = [];
    for (const item of [...lists.attention, ...lists.workspace, ...skillItems])
      if (item.action.type === "navigate") targets.push({ value: `${item.title} ${item.key}`, path: item.action.to });
    for (const tools of toolGroups.values()) for (const tool of tools) targets.push({ value: tool.name, path: tool.path });
    for (const site of websites) targets.push({ value: `${site.name} ${site.id}`, path: site.path });
    targets.push({ value: "home start overview", path: "/" });
    for (const page of settingsPages) targets.push({ value: "Settings " + page.name, path: settingsPath(page.id) });
    return paletteFilter(recencyBoosts(targets, recent.map((entry) => entry.key), currentKey));
    // The bonus table follows the lists; rebuilding it per render is cheap enough.
  }, [lists, skillItems, toolGroups, websites, settingsPages, recent, currentKey]);

  const go = (to: string) => {
    close();
    navigate(to);
  };
  const run = (item: PaletteItem) => runPaletteAction(item.action, { close, navigate, workspace, invoke: coreInvoke });

  const group = (heading: string, children: ReactNode) => (
    <Command.Group heading={heading} className={groupClass}>
      {children}
    </Command.Group>
  );

  return (
    <div
      ref={holdBackdrop}
      className="fixed inset-0 bg-black/40"
      style={{ zIndex }}
      data-testid="command-palette"
      data-palette-backdrop=""
      onMouseDown={(event) => {
        // A click of the primary button closes it; the mouse's other buttons (its back and forward
        // buttons among them, which do nothing while the palette is open) leave it be.
        if (event.button === 0) close();
      }}
    >
      <div className="mx-auto mt-[15vh] w-full max-w-[36rem]" onMouseDown={(event) => event.stopPropagation()}>
        <Command label="Jump to tool" filter={filter} className="overflow-hidden rounded-lg edge border-gray-300 bg-white shadow-pop dark:border-line dark:bg-surface">
          <Command.Input
            autoFocus
            value={query}
            onValueChange={setQuery}
            placeholder="Jump to tools, projects, agents & terminals…"
            className="w-full border-b border-gray-200 bg-transparent px-3 py-2.5 font-mono text-sm outline-none dark:border-line"
          />
          <Command.List className="max-h-[50vh] overflow-y-auto p-1">
            <Command.Empty className="px-3 py-2 text-sm text-gray-500">No matches.</Command.Empty>
            {detection && suggestionTool ? (
              <Command.Item
                forceMount
                value={"clipboard:" + detection.label}
                onSelect={() => {
                  close();
                  acceptDetection(detection);
                }}
                className={`${itemClass} edge border-accent`}
              >
                <suggestionTool.icon size={14} />
                <span>
                  Open <strong>{detection.label}</strong> from clipboard in {suggestionTool.name}
                </span>
              </Command.Item>
            ) : null}
            {lists.attention.length > 0 ? group("Needs Attention", lists.attention.map((item) => <Entry key={item.key} item={item} onRun={run} />)) : null}
            {query.trim() === "" && recentList.length > 0
              ? group(
                  "Recent",
                  recentList.map((item) => (
                    <Command.Item
                      key={item.key}
                      value={`recent ${item.title} ${item.key}`}
                      onSelect={() => {
                        if (item.processId) requestTerminalFocus(item.processId);
                        go(item.to);
                      }}
                      className={itemClass}
                    >
                      <PageIcon item={item} agentTools={workspace.agentTools} size={14} />
                      <span className="truncate">{item.title}</span>
                      <span className={`ml-auto truncate text-xs ${item.attention ? "font-bold text-amber-500" : "text-gray-500"}`}>{item.subtitle}</span>
                    </Command.Item>
                  )),
                )
              : null}
            <Command.Item value="home start overview" onSelect={() => go("/")} className={itemClass}>
              <HomeIcon size={14} />
              <span>Home</span>
            </Command.Item>
            {lists.workspace.length > 0 ? group("Workspace", lists.workspace.map((item) => <Entry key={item.key} item={item} onRun={run} />)) : null}
            {lists.actions.length > 0
              ? group("Project Actions", lists.actions.map((item) => <Entry key={item.key} item={item} icon={actionIcon(item.action)} onRun={run} />))
              : null}
            {group("Skills", skillItems.map((item) => <Entry key={item.key} item={item} icon={SparklesIcon} onRun={run} />))}
            {categoryOrder
              .filter((category) => toolGroups.has(category))
              .map((category) => (
                <Command.Group key={category} heading={category} className={groupClass}>
                  {toolGroups.get(category)!.map((tool) => (
                    <Command.Item key={tool.id} value={tool.name} keywords={[...(tool.keywords ?? []), tool.category]} onSelect={() => go(tool.path)} className={itemClass}>
                      <tool.icon size={14} />
                      <span>{tool.name}</span>
                      <span className="ml-auto truncate text-xs text-gray-500">{tool.description}</span>
                    </Command.Item>
                  ))}
                </Command.Group>
              ))}
            {websites.length > 0
              ? group(
                  "External",
                  websites.map((site) => (
                    // The id keeps two sites of one title apart; the title is what the user types.
                    <Command.Item key={site.id} value={`${site.name} ${site.id}`} keywords={[site.category]} onSelect={() => go(site.path)} className={itemClass}>
                      <site.icon size={14} />
                      <span className="truncate">{site.name}</span>
                      <span className="ml-auto truncate text-xs text-gray-500">{site.description}</span>
                    </Command.Item>
                  )),
                )
              : null}
            {group(
              "Settings",
              settingsPages.map((page) => (
                <Command.Item
                  key={page.id}
                  value={"Settings " + page.name}
                  keywords={["preferences", page.category, page.description]}
                  onSelect={() => go(settingsPath(page.id))}
                  className={itemClass}
                >
                  <page.icon size={14} />
                  <span>{page.name}</span>
                  <span className="ml-auto truncate text-xs text-gray-500">{page.description}</span>
                </Command.Item>
              )),
            )}
          </Command.List>
          <div className="flex gap-4 border-t border-gray-200 px-3 py-1.5 font-mono text-[10px] text-gray-500 dark:border-line">
            <span>↑↓ navigate</span>
            <span>↵ open</span>
            <span>esc close</span>
          </div>
        </Command>
      </div>
    </div>
  );
}
