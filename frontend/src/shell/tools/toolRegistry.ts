// The registry of this build, collected from the tool folder when the main module loads.
// Descriptors are eager (they are small); pages are loaders fetched on first visit.
import { buildToolRegistry, findByPath, groupByCategory, toolOptions, type PageLoader, type ToolEntry, type ToolOption } from "@/pages/registry";

const metaModules = import.meta.glob("../../pages/tools/*.meta.ts", { eager: true });
const pageLoaders = import.meta.glob("../../pages/tools/*.tsx") as Record<string, PageLoader>;

export const toolRegistry = buildToolRegistry(metaModules, pageLoaders);

// The registry's operations over this build's tools.
export function groupToolsByCategory(): Map<string, ToolEntry[]> {
  return groupByCategory(toolRegistry);
}

export function findToolByPath(path: string): ToolEntry | undefined {
  return findByPath(toolRegistry, path);
}

export function defaultToolOptions(): ToolOption[] {
  return toolOptions(toolRegistry);
}
