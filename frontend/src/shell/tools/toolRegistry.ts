// The registry of this build, collected from the tool folder when the main module loads.
// Descriptors are eager (they are small); pages are loaders fetched on first visit.
import { buildToolRegistry, type PageLoader } from "@/pages/registry";

const metaModules = import.meta.glob("../../pages/tools/*.meta.ts", { eager: true });
const pageLoaders = import.meta.glob("../../pages/tools/*.tsx") as Record<string, PageLoader>;

export const toolRegistry = buildToolRegistry(metaModules, pageLoaders);
