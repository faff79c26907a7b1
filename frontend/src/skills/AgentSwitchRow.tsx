import { useState, type KeyboardEvent, type MouseEvent } from "react";
import { Switch, Tag, cx } from "@/components";
import { useSkills } from "@/providers/skills";
import {
  CLAUDE_MODE_LABELS,
  CLAUDE_VISIBILITY_MODES,
  agentLevel,
  agentName,
  agentSwitchStates,
  blockedText,
  isReadOnlyGroup,
  modeWhenTurnedOn,
  rootOf,
  type SkillGroup,
  type SkillRoot,
} from "@/providers/skillsModel";

function LevelDot({ level }: { level: "error" | "warning" | null }) {
  if (!level) return null;
  return (
    <span
      aria-label={level}
      className={cx("inline-block h-2 w-2 rounded-full", level === "error" ? "bg-red-500" : "bg-amber-500")}
    />
  );
}

// Clicks and keys inside the row act on its switches only, never on the card around it.
const keep = {
  onClick: (e: MouseEvent) => e.stopPropagation(),
  onKeyDown: (e: KeyboardEvent) => {
    if (e.key === " " || e.key === "Enter") e.stopPropagation();
  },
};

export function AgentSwitchRow({ group, size = "small" }: { group: SkillGroup; size?: "small" | "medium" }) {
  const { roots, busy, setEnabled } = useSkills();
  const [used, setUsed] = useState<ReadonlySet<string>>(new Set());
  const states = agentSwitchStates(group, roots);
  return (
    <div className={cx("flex flex-wrap items-center gap-3", size === "small" ? "text-xs" : "text-sm")} {...keep} data-testid="agent-switches">
      {states.map((state) => {
        const name = agentName(state.agentId);
        const level = agentLevel(group, state.agentId);
        if (state.installIds.length === 0) {
          return (
            <span
              key={state.agentId}
              title={blockedText(state.blocked, state.agentId)}
              data-testid={`agent-badge-${state.agentId}`}
              className={cx(
                "inline-flex items-center gap-1 rounded-sm border px-1.5 py-0.5 font-mono",
                state.state === false ? "border-line text-gray-400 dark:text-ink-faint" : "border-gray-400 text-paper-ink dark:text-ink",
              )}
            >
              {name}
              <LevelDot level={level} />
              {state.state === "unknown" ? "?" : null}
            </span>
          );
        }
        const blocked = state.blocked !== undefined;
        const on = state.state === true;
        const title = blocked
          ? blockedText(state.blocked, state.agentId)
          : state.mechanism === "codex-config" && used.has(state.agentId)
            ? "Restart Codex for this to take effect"
            : `${name} — ${on ? "enabled" : "disabled"}`;
        const turn = (next: boolean) => {
          setUsed((current) => new Set([...current, state.agentId]));
          for (const id of state.installIds) void setEnabled(id, next, next ? modeWhenTurnedOn(state) : null);
        };
        return (
          <span key={state.agentId} className="inline-flex items-center gap-1.5">
            <Switch
              size={size === "small" ? "sm" : "md"}
              checked={on}
              disabled={blocked || busy}
              title={title}
              label={name}
              onCheckedChange={turn}
            />
            {state.state === "unknown" ? <span className="font-mono text-gray-500">?</span> : null}
            <LevelDot level={level} />
            {state.mechanism === "claude-overrides" && on && !blocked ? (
              <select
                title="Claude visibility for this skill"
                aria-label={`${name} visibility`}
                disabled={busy}
                value={modeWhenTurnedOn(state)}
                onChange={(e) => {
                  for (const id of state.installIds) void setEnabled(id, true, e.target.value);
                }}
                className="rounded-sm border border-gray-400 bg-transparent px-1 font-mono text-[11px] dark:border-line-strong"
              >
                {CLAUDE_VISIBILITY_MODES.map((mode) => (
                  <option key={mode} value={mode}>
                    {CLAUDE_MODE_LABELS[mode]}
                  </option>
                ))}
              </select>
            ) : null}
          </span>
        );
      })}
    </div>
  );
}

export function groupTags(group: SkillGroup, roots: readonly SkillRoot[], withUpdate: boolean): Array<{ text: string; tone: "accent" | "info" | "neutral" | "danger" | "success" }> {
  const kinds = new Set(group.installs.map((i) => rootOf(roots, i.rootId)?.kind));
  const tags: Array<{ text: string; tone: "accent" | "info" | "neutral" | "danger" | "success" }> = [];
  tags.push(group.portable ? { text: "portable", tone: "success" } : { text: "Claude-only", tone: "info" });
  if (kinds.has("plugin")) tags.push({ text: "plugin", tone: "neutral" });
  if (kinds.has("system")) tags.push({ text: "system", tone: "neutral" });
  if (group.hasDrift) tags.push({ text: "drift", tone: "danger" });
  if (withUpdate && group.installs.some((i) => i.updateAvailable)) tags.push({ text: "update", tone: "accent" });
  if (isReadOnlyGroup(group, roots)) tags.push({ text: "read-only", tone: "neutral" });
  return tags;
}

export function GroupTags({ group, withUpdate }: { group: SkillGroup; withUpdate: boolean }) {
  const { roots } = useSkills();
  return (
    <span className="flex flex-wrap gap-1" data-testid="skill-tags">
      {groupTags(group, roots, withUpdate).map((tag) => (
        <Tag key={tag.text} tone={tag.tone}>
          {tag.text}
        </Tag>
      ))}
    </span>
  );
}
