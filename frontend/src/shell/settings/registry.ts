// The settings pages: one registry that the routes, the sidebar's settings list and the
// palette all read.
import {
  CodeIcon,
  DatabaseIcon,
  ForwardArrowIcon,
  GearIcon,
  GlobeIcon,
  KeyboardIcon,
  LinkIcon,
  PaletteIcon,
  RefreshIcon,
  RocketIcon,
  SparklesIcon,
  TerminalIcon,
  type Icon,
} from "@/icons";

export type SettingsCategory = "Application" | "Workspace" | "Tools" | "Data";
export const settingsCategories: readonly SettingsCategory[] = ["Application", "Workspace", "Tools", "Data"];

export interface SettingsPageInfo {
  id: string;
  name: string;
  description: string;
  icon: Icon;
  category: SettingsCategory;
  devOnly?: boolean;
}

export const SETTINGS_BASE_PATH = "/settings";
export const DEFAULT_SETTINGS_PAGE = "general";

const settingsPages: readonly SettingsPageInfo[] = [
  { id: "general", name: "General", description: "Startup tool, notifications and clipboard detection", icon: GearIcon, category: "Application" },
  { id: "appearance", name: "Appearance", description: "Theme, light/dark mode and font size", icon: PaletteIcon, category: "Application" },
  { id: "keyboard-shortcuts", name: "Keyboard Shortcuts", description: "Every shortcut for keyboard-only navigation", icon: KeyboardIcon, category: "Application" },
  { id: "updates", name: "Updates", description: "App version and updates", icon: RefreshIcon, category: "Application" },
  { id: "projects", name: "Projects", description: "Editor and quit behaviour for project workspaces", icon: RocketIcon, category: "Workspace" },
  { id: "terminal", name: "Terminal", description: "Scrollback, shell and attachments for terminals and agents", icon: TerminalIcon, category: "Workspace" },
  { id: "skills", name: "Skills", description: "Skill folders and live change watching", icon: SparklesIcon, category: "Workspace" },
  { id: "agent-integration", name: "Agent Integration", description: "MCP server, sub-agents and agent CLI integrations", icon: LinkIcon, category: "Workspace" },
  { id: "webhook-server", name: "Webhook Server", description: "Default port and network interface", icon: ForwardArrowIcon, category: "Tools" },
  { id: "external-pages", name: "External Pages", description: "Websites pinned to the sidebar", icon: GlobeIcon, category: "Tools" },
  { id: "backup", name: "Backup & Reset", description: "Export, import or reset your settings", icon: DatabaseIcon, category: "Data" },
  { id: "developer", name: "Developer", description: "Dev-build diagnostics", icon: CodeIcon, category: "Data", devOnly: true },
];

export function listSettingsPages(includeDevOnly = false): SettingsPageInfo[] {
  return settingsPages.filter((page) => includeDevOnly || !page.devOnly);
}

export function findSettingsPage(id: string): SettingsPageInfo | undefined {
  return settingsPages.find((page) => page.id === id);
}

export interface SettingsGroup {
  category: SettingsCategory;
  pages: SettingsPageInfo[];
}

export function groupSettingsPages(includeDevOnly = false): SettingsGroup[] {
  const pages = listSettingsPages(includeDevOnly);
  return settingsCategories
    .map((category) => ({ category, pages: pages.filter((page) => page.category === category) }))
    .filter((group) => group.pages.length > 0);
}

export function settingsPath(id: string): string {
  return `${SETTINGS_BASE_PATH}/${id}`;
}

export function isSettingsPath(path: string): boolean {
  return path === SETTINGS_BASE_PATH || path.startsWith(SETTINGS_BASE_PATH + "/");
}
