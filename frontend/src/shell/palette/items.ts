// What the command palette lists and how it ranks a query: its own scorer in place of cmdk's
// fuzzy one, with a small bonus for pages visited lately.
import type { SkillSummary } from "@/providers/skills";
import type { Activity, AgentProbe, AgentTool, ProcessInfo, ProjectView, SessionView } from "@/providers/workspace";
import { isLive, needsAttention } from "@/workspace/rules/attention";
import { activityLabel, aggregateState, attentionCount, lifecycleLabel, projectProcesses, sessionActivity, sessionDisplayTitle } from "@/workspace/tree/model";
import { normalizePath } from "@/shell/recent/recent";
import { commandPath, projectStatus, sessionPath } from "@/workspace/rules";

export type PaletteAction =
  | { type: "navigate"; to: string }
  | { type: "project-start"; projectId: string }
  | { type: "project-stop"; projectId: string }
  | { type: "project-restart"; projectId: string }
  | { type: "new-terminal"; projectId: string }
  | { type: "new-agent"; projectId: string; agentToolId: string };

export interface PaletteItem {
  key: string;
  title: string;
  subtitle: string;
  dotState?: string;
  attention: boolean;
  keywords: string[];
  action: PaletteAction;
}

export const MAX_PALETTE_SKILLS = 50;
export const RECENCY_WEIGHT = 0.09;

const kindLabels: Record<string, string> = { agent: "Agent", terminal: "Terminal" };

export interface WorkspaceLists {
  projects: readonly ProjectView[];
  sessions: readonly SessionView[];
  processes: Readonly<Record<string, ProcessInfo>>;
  activities: Readonly<Record<string, Activity>>;
  agentTools: readonly AgentTool[];
  probes: Readonly<Record<string, AgentProbe>>;
}

export function workspacePaletteItems(lists: WorkspaceLists): { attention: PaletteItem[]; workspace: PaletteItem[]; actions: PaletteItem[] } {
  const { projects, sessions, processes, activities, agentTools, probes } = lists;
  const attention: PaletteItem[] = [];
  const sessionItems: PaletteItem[] = [];
  for (const session of sessions) {
    const project = projects.find((p) => p.id === session.projectId);
    const process = processes[session.id];
    if (!project || !process || !isLive(process.lifecycleState)) continue;
    const activity = sessionActivity(session, processes, activities);
    const item: PaletteItem = {
      key: "session:" + session.id,
      title: sessionDisplayTitle(session, activity),
      subtitle: `${activity ? activityLabel(activity) : lifecycleLabel(process)} · ${project.name}`,
      dotState: process.lifecycleState,
      attention: needsAttention(activity),
      keywords: [project.name, session.kind, kindLabels[session.kind] ?? "", session.name],
      action: { type: "navigate", to: sessionPath(project.id, session.id) },
    };
    (item.attention ? attention : sessionItems).push(item);
  }
  const commandItems: PaletteItem[] = [];
  for (const project of projects) {
    for (const command of project.commands) {
      const process = command.processId ? processes[command.processId] : undefined;
      if (!process || !isLive(process.lifecycleState)) continue;
      commandItems.push({
        key: "command:" + command.id,
        title: command.name,
        subtitle: `${lifecycleLabel(process)} · ${project.name}`,
        dotState: process.lifecycleState,
        attention: false,
        keywords: [project.name, "command", command.command],
        action: { type: "navigate", to: commandPath(project.id, command.id) },
      });
    }
  }
  const readyTools = agentTools.filter((tool) => tool.enabled !== false && probes[tool.id]?.status === "ready");
  const projectItems: PaletteItem[] = [];
  const actions: PaletteItem[] = [];
  for (const project of projects) {
    const own = projectProcesses(project, sessions, processes);
    const aggregate = aggregateState(own);
    const waiting = attentionCount(project, sessions, processes, activities);
    const status = projectStatus(aggregate, waiting > 0);
    projectItems.push({
      key: "project:" + project.id,
      title: project.name,
      subtitle: "Project · " + (status === "attention_required" ? `${waiting} need attention` : status),
      dotState: aggregate,
      attention: waiting > 0,
      keywords: ["project", "workspace", project.path],
      action: { type: "navigate", to: `/projects/${project.id}` },
    });
    if (project.dirMissing) continue;
    const base = { attention: false };
    if (own.some((p) => isLive(p.lifecycleState))) {
      actions.push({ ...base, key: "stop:" + project.id, title: "Stop Project: " + project.name, subtitle: "Stop all commands, agents & terminals", keywords: [project.name, "stop", "kill"], action: { type: "project-stop", projectId: project.id } });
      actions.push({ ...base, key: "restart:" + project.id, title: "Restart Project: " + project.name, subtitle: "Stop everything, start configured commands", keywords: [project.name, "restart", "reload"], action: { type: "project-restart", projectId: project.id } });
    } else {
      actions.push({ ...base, key: "start:" + project.id, title: "Start Project: " + project.name, subtitle: "Start configured commands", keywords: [project.name, "start", "run"], action: { type: "project-start", projectId: project.id } });
    }
    actions.push({ ...base, key: "new-terminal:" + project.id, title: "New Terminal: " + project.name, subtitle: "Open a shell in the project root", keywords: [project.name, "terminal", "shell", "new"], action: { type: "new-terminal", projectId: project.id } });
    for (const tool of readyTools) {
      const command = typeof tool.command === "string" ? tool.command : "";
      actions.push({
        ...base,
        key: `new-agent:${project.id}:${tool.id}`,
        title: `New Agent: ${tool.name} in ${project.name}`,
        subtitle: "Launch " + command,
        keywords: [project.name, tool.name, "agent", "new", command],
        action: { type: "new-agent", projectId: project.id, agentToolId: tool.id },
      });
    }
  }
  return { attention, workspace: [...sessionItems, ...commandItems, ...projectItems], actions };
}

export function skillPaletteItems(skills: readonly SkillSummary[]): PaletteItem[] {
  const sorted = [...skills].sort((a, b) => a.displayName.localeCompare(b.displayName)).slice(0, MAX_PALETTE_SKILLS);
  return [
    {
      key: "skills:open-manager",
      title: "Open Skills Manager",
      subtitle: `${skills.length} ${skills.length === 1 ? "skill" : "skills"}`,
      attention: false,
      keywords: ["skills", "agent skills", "manager"],
      action: { type: "navigate", to: "/skills" },
    },
    {
      key: "skills:install",
      title: "Install skill…",
      subtitle: "From GitHub, a folder or an archive",
      attention: false,
      keywords: ["skills", "install", "add", "github", "zip", "download"],
      action: { type: "navigate", to: "/skills?install=1" },
    },
    ...sorted.map<PaletteItem>((skill) => ({
      key: "skill:" + skill.key,
      title: "Skill: " + skill.displayName,
      subtitle: skill.agents.join(", "),
      attention: false,
      keywords: [skill.name, skill.namespace ?? "", ...skill.agents, "skill"].filter((k) => k !== ""),
      action: { type: "navigate", to: "/skills/" + encodeURIComponent(skill.key) },
    })),
  ];
}

export interface BoostTarget {
  value: string;
  path: string;
}

export function recencyBoosts(targets: readonly BoostTarget[], recentKeys: readonly string[], currentKey: string): Map<string, number> {
  const ranked = recentKeys.filter((key) => key !== currentKey);
  const n = Math.max(1, ranked.length);
  const bonus = new Map<string, number>();
  for (const target of targets) {
    const r = ranked.indexOf(normalizePath(target.path));
    if (r !== -1) bonus.set(target.value.toLowerCase().trim(), RECENCY_WEIGHT * (1 - r / n));
  }
  return bonus;
}

export function paletteScore(value: string, query: string, keywords: readonly string[] = []): number {
  const q = query.toLowerCase().trim();
  if (q === "") return 1;
  const v = value.toLowerCase();
  if (v.startsWith(q)) return 1;
  if (v.includes(q)) return 0.8;
  if (keywords.some((k) => k.toLowerCase().includes(q))) return 0.5;
  const initials = v
    .split(/\s+/)
    .filter((word) => word !== "")
    .map((word) => word[0])
    .join("");
  return initials.includes(q) ? 0.3 : 0;
}

export function paletteFilter(bonus: ReadonlyMap<string, number>) {
  return (value: string, query: string, keywords?: string[]): number => {
    const score = paletteScore(value, query, keywords);
    if (score === 0 || query.trim() === "") return score;
    return score + (bonus.get(value.toLowerCase().trim()) ?? 0);
  };
}
