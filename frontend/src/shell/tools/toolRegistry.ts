// The registry of this build, collected from the tool folder when the main module loads.
// Descriptors are eager (they are small); pages are loaders fetched on first visit.
import { buildToolRegistry, findByPath, groupByCategory, toolOptions, type PageLoader } from "./registry";

const metaModules = import.meta.glob("../../pages/tools/*.meta.ts", { eager: true });
const pageLoaders = import.meta.glob("../../pages/tools/*.tsx") as Record<string, PageLoader>;

export const toolRegistry = buildToolRegistry(metaModules, pageLoaders);

export const groupToolsByCategory = () => groupByCategory(toolRegistry);
export const findToolByPath = (path: string) => findByPath(toolRegistry, path);
export const defaultToolOptions = () => toolOptions(toolRegistry);
