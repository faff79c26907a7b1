// The tool registry: every tool's descriptor paired with its on-demand page. Descriptors sit
// beside their pages in pages/tools/ (JsonFormatter.meta.ts next to JsonFormatter.tsx), so the
// navigation, the home page and the routes can list every tool without loading any page.
import { lazy, type ComponentType, type LazyExoticComponent } from "react";
import { LinkIcon, type Icon } from "@/icons";

export const ToolCategory = {
  DATA: "Data Tools",
  DEVOPS: "DevOps & CI/CD",
  DEVELOPER: "Developer Tools",
  NETWORK: "Network & API",
  IMAGES: "Images & Media",
  SECURITY: "Security Tools",
  UTILITIES: "Utilities",
  EXTERNAL: "External",
} as const;

export const categoryOrder: readonly string[] = Object.values(ToolCategory);

export interface ToolMeta {
  id: string;
  name: string;
  icon: Icon;
  description: string;
  category: string;
  order?: number;
  keywords?: string[];
}

export type PageModule = { default: ComponentType };
export type PageLoader = () => Promise<PageModule>;

export interface ToolEntry extends ToolMeta {
  path: string;
  component?: LazyExoticComponent<ComponentType>;
}

const MISSING_ORDER = Number.MAX_SAFE_INTEGER;

export function categoryRank(label: string): number {
  const index = categoryOrder.indexOf(label);
  return index === -1 ? categoryOrder.length : index;
}

export function compareTools(a: ToolMeta, b: ToolMeta): number {
  return (
    categoryRank(a.category) - categoryRank(b.category) ||
    (a.order ?? MISSING_ORDER) - (b.order ?? MISSING_ORDER) ||
    a.name.localeCompare(b.name)
  );
}

function descriptorOf(module: unknown, path: string): ToolMeta {
  const exports = (module ?? {}) as Record<string, unknown>;
  const meta = exports.default ?? Object.values(exports)[0];
  if (!meta || typeof meta !== "object") throw new Error(`Tool meta ${path} exports no descriptor`);
  return meta as ToolMeta;
}

// Paths are compared without their extension: "X.meta.ts" pairs with "X.tsx".
function stripExtension(path: string): string {
  return path.replace(/\.[^./]+$/, "");
}

export function buildToolRegistry(
  metaModules: Record<string, unknown>,
  pageLoaders: Record<string, PageLoader>,
): ToolEntry[] {
  const pagesByBase = new Map<string, PageLoader>();
  for (const [path, loader] of Object.entries(pageLoaders)) {
    if (!/\.meta\.[^./]+$/.test(path)) pagesByBase.set(stripExtension(path), loader);
  }
  const entries: ToolEntry[] = [];
  for (const path of Object.keys(metaModules).sort()) {
    const pagePath = stripExtension(path).replace(/\.meta$/, "");
    const loader = pagesByBase.get(pagePath);
    if (!loader) throw new Error(`Tool meta ${path} has no matching page ${pagePath}`);
    const meta = descriptorOf(metaModules[path], path);
    entries.push({ ...meta, path: "/" + meta.id, component: lazy(loader) });
  }
  // Array.prototype.sort is stable, which the equal-rank cases rely on.
  return entries.sort(compareTools);
}

// Over any list of entries (the shell reads the registry through its context, tests hand in fixtures);
// the build's own registry has its argument-free forms in shell/tools/toolRegistry.ts.
export function groupByCategory(tools: readonly ToolEntry[]): Map<string, ToolEntry[]> {
  const groups = new Map<string, ToolEntry[]>();
  for (const tool of tools) {
    const group = groups.get(tool.category);
    if (group) group.push(tool);
    else groups.set(tool.category, [tool]);
  }
  return groups;
}

export function findByPath(tools: readonly ToolEntry[], path: string): ToolEntry | undefined {
  return tools.find((tool) => tool.path === path);
}

export interface ToolOption {
  value: string;
  label: string;
}

export function toolOptions(tools: readonly ToolEntry[]): ToolOption[] {
  const options = tools.map((tool) => ({ value: tool.id, label: tool.name }));
  options.sort((a, b) => a.label.localeCompare(b.label));
  return [{ value: "home", label: "Home" }, ...options];
}

export interface ExternalPageLike {
  id: string;
  url: string;
}

export function externalPageToTool(page: ExternalPageLike, title: string): ToolEntry {
  return {
    id: "external-" + page.id,
    name: title,
    path: "/external/" + page.id,
    icon: LinkIcon,
    description: "External website: " + page.url,
    category: ToolCategory.EXTERNAL,
  };
}
