// The skills manager's data as the shell reads it. Empty until the skills subsystem fills it.
import { useMemo, type ReactNode } from "react";
import { createRequiredContext, useRequiredContext } from "./context";

export type DiagnosticLevel = "error" | "warning" | "info";

export interface SkillSummary {
  key: string;
  name: string;
  displayName: string;
  namespace?: string | null;
  agents: string[];
  worstDiagnostic?: DiagnosticLevel | null;
}

export interface SkillsValue {
  skills: SkillSummary[];
  loading: boolean;
  refresh: () => Promise<void>;
}

const SkillsContext = createRequiredContext<SkillsValue>();

export function SkillsProvider({ children }: { children: ReactNode }) {
  const value = useMemo<SkillsValue>(() => ({ skills: [], loading: false, refresh: async () => {} }), []);
  return <SkillsContext.Provider value={value}>{children}</SkillsContext.Provider>;
}

export function useSkills(): SkillsValue {
  return useRequiredContext(SkillsContext, "useSkills", "SkillsProvider");
}

export function skillsWithIssues(skills: readonly SkillSummary[]): number {
  return skills.filter((skill) => skill.worstDiagnostic === "error" || skill.worstDiagnostic === "warning").length;
}
