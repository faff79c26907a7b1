// Records for the install and catalog tests.
import type { CatalogEntry } from "./rules";

export function catalogEntry(id: string, fields: Partial<CatalogEntry> = {}): CatalogEntry {
  return {
    id,
    name: id,
    displayName: id,
    description: "",
    sourceId: "anthropics/skills",
    repo: "anthropics/skills",
    path: `skills/${id}`,
    ref: "main",
    treeSha: null,
    license: null,
    compatibility: null,
    tags: [],
    installed: [],
    installedByName: false,
    ...fields,
  };
}
