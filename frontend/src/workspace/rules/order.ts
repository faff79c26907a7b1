// Names compare by their base letters only, so "émile" sits with "Emile" and case never decides.
import type { ProjectView } from "@/providers/workspace";

const collator = new Intl.Collator(undefined, { sensitivity: "base" });

export function compareNames(a: string, b: string): number {
  return collator.compare(a, b);
}

export function orderProjects(projects: readonly ProjectView[]): ProjectView[] {
  const byName = (a: ProjectView, b: ProjectView) => compareNames(a.name, b.name);
  return [...projects.filter((p) => p.favorite).sort(byName), ...projects.filter((p) => !p.favorite).sort(byName)];
}
