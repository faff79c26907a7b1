import { useEffect, useMemo, useState } from "react";
import { Link, useNavigate, useSearchParams } from "react-router-dom";
import { Button, ErrorBox, Input, NetworkTag, PageContainer, Select, StatItem, Tabs, TabsList, TabsTrigger, cx } from "@/components";
import { dialog } from "@/platform";
import { useSkills } from "@/providers/skills";
import {
  STATE_FILTERS,
  SORT_ORDERS,
  agentName,
  bulkSwitchTargets,
  deletionOf,
  filterGroups,
  groupSize,
  hasIssues,
  rangeSelect,
  rootOf,
  s,
  sizeText,
  skillPath,
  sortGroups,
  type SkillGroup,
  type SortOrder,
  type StateFilter,
} from "@/providers/skillsModel";
import { AgentSwitchRow, GroupTags } from "./AgentSwitchRow";
import { CopyDialog, NewSkillDialog } from "./dialogs";
import { InstallSkillDialog } from "./install/InstallSkillDialog";
import { SkillCatalogView, type CatalogResponse, type CatalogStore } from "./install/SkillCatalogView";
import type { InstallOutcome } from "./install/rules";

function toggle<T>(list: readonly T[], value: T): T[] {
  return list.includes(value) ? list.filter((v) => v !== value) : [...list, value];
}

function FilterButton({ active, onClick, children }: { active: boolean; onClick: () => void; children: string }) {
  return (
    <button
      type="button"
      aria-pressed={active}
      onClick={onClick}
      className={cx(
        "rounded-sm border px-2 py-0.5 font-mono text-xs",
        active ? "border-cyan-500 bg-accent text-on-accent" : "border-gray-400 text-gray-600 dark:border-line-strong dark:text-ink-dim",
      )}
    >
      {children}
    </button>
  );
}

function SkillCard({ group, ordered }: { group: SkillGroup; ordered: readonly string[] }) {
  const { selection, anchor, setAnchor, toggleSelected, selectAll } = useSkills();
  const selected = selection.has(group.key);
  const size = groupSize(group);
  const onSelect = (shift: boolean) => {
    if (shift && anchor !== null) selectAll(rangeSelect(ordered, anchor, group.key));
    else toggleSelected(group.key);
    setAnchor(group.key);
  };
  return (
    <div
      data-testid="skill-card"
      data-skill-key={group.key}
      className={cx(
        "edge group relative flex flex-col gap-2 rounded-md border-gray-400 bg-white p-3 dark:border-line dark:bg-raised",
        selected && "border-cyan-500 dark:border-cyan-500",
      )}
    >
      <input
        type="checkbox"
        checked={selected}
        aria-label={`${selected ? "Deselect" : "Select"} ${group.displayName}`}
        onChange={() => undefined}
        onClick={(e) => {
          e.stopPropagation();
          onSelect(e.shiftKey);
        }}
        className={cx(
          "absolute right-2 top-2",
          selected || selection.size > 0 ? "opacity-100" : "opacity-0 group-hover:opacity-100 focus:opacity-100",
        )}
      />
      <Link to={skillPath(group.key)} className="flex flex-col gap-2 pr-6">
        <span className="font-mono text-sm font-bold">
          {group.namespace ? <span className="text-gray-500">{group.namespace}:</span> : null}
          {group.name}
        </span>
        <GroupTags group={group} withUpdate />
        <span className="line-clamp-2 text-xs text-gray-600 dark:text-ink-dim">{group.description || "No description."}</span>
      </Link>
      {/* A narrow card puts the size under the switches rather than past its edge. */}
      <div className="mt-auto flex flex-wrap items-center justify-between gap-2 border-t border-line pt-2">
        <AgentSwitchRow group={group} />
        <span className="shrink-0 whitespace-nowrap font-mono text-[11px] text-gray-500" data-testid="skill-card-size">
          {size.files} file{s(size.files)} · {sizeText(size.bytes)}
        </span>
      </div>
    </div>
  );
}

export default function SkillsListPage() {
  const skills = useSkills();
  const { roots, loading, busy, error, notice, selection } = skills;
  const navigate = useNavigate();
  const [params, setParams] = useSearchParams();
  const [query, setQuery] = useState("");
  const [agents, setAgents] = useState<string[]>([]);
  const [states, setStates] = useState<StateFilter[]>([]);
  const [root, setRoot] = useState("");
  const [sort, setSort] = useState<SortOrder>("name");
  const [tab, setTab] = useState("installed");
  const [newOpen, setNewOpen] = useState(false);
  const [copyIds, setCopyIds] = useState<string[] | null>(null);
  const [installOpen, setInstallRequested] = useState(false);
  // The install dialog and the catalog speak the store's commands with their own answer types.
  const installStore: CatalogStore = {
    roots,
    busy,
    error,
    installSkills: (source, paths, rootIds, conflict) =>
      skills.installSkills(source, paths, rootIds, conflict) as unknown as Promise<InstallOutcome[]>,
    catalog: skills.catalog as CatalogResponse | null,
    catalogLoading: skills.catalogLoading,
    loadCatalog: skills.loadCatalog,
  };

  // "?install=1" asks for the install dialog on arrival; the parameter leaves the address at once.
  useEffect(() => {
    if (params.has("install")) {
      setInstallRequested(true);
      const next = new URLSearchParams(params);
      next.delete("install");
      setParams(next, { replace: true });
    }
  }, [params, setParams]);

  const agentIds = useMemo(() => [...new Set(roots.map((r) => r.agentId))], [roots]);
  const visible = useMemo(
    () => sortGroups(filterGroups(skills.skills, { query, agents, states, roots: root ? [root] : [] }, roots), sort),
    [skills.skills, query, agents, states, root, roots, sort],
  );
  const ordered = visible.map((g) => g.key);
  const selectedGroups = skills.skills.filter((g) => selection.has(g.key));
  const issues = skills.skills.filter(hasIssues).length;
  const pendingUpdates = skills.updates.filter((u) => u.changed).length;
  const distinctAgents = new Set(skills.skills.flatMap((g) => g.agents)).size;

  const copyCandidates = selectedGroups.map(
    (g) => g.installs.find((i) => rootOf(roots, i.rootId)?.writable) ?? g.installs[0],
  ).filter((i) => i !== undefined);
  const deletion = deletionOf(selectedGroups, roots);

  const deleteSelected = async () => {
    const k = deletion.ids.length;
    let text = `Move ${k} skill install${s(k)} to the trash?`;
    if (deletion.readOnly > 0) text += ` ${deletion.readOnly} read-only skill${s(deletion.readOnly)} will be skipped.`;
    const answer = await dialog.message(text, { title: "Delete skills", kind: "warning", buttons: "OkCancel" });
    if (answer !== "Ok") return;
    await skills.deleteSkills(deletion.ids);
    skills.clearSelection();
  };

  return (
    <PageContainer maxWidth="xl">
      <div className="flex flex-col gap-4" data-testid="skills-page">
        <div className="flex items-center justify-between">
          <h1 className="font-display text-2xl font-bold">Skills</h1>
          <div className="flex gap-2">
            <Button size="small" onClick={() => setNewOpen(true)}>
              + New
            </Button>
            <Button size="small" variant="secondary" onClick={() => setInstallRequested(true)}>
              Install
            </Button>
            <Button size="small" variant="secondary" onClick={() => setTab("catalog")}>
              Catalog
            </Button>
            <Button size="small" variant="secondary" disabled={busy} onClick={() => void skills.run(() => skills.refresh(true))}>
              Refresh
            </Button>
          </div>
        </div>
        <div className="flex gap-8">
          <StatItem value={skills.skills.length} label="SKILLS" />
          <StatItem value={distinctAgents} label="AGENTS" />
          <StatItem value={issues} label="ISSUES" color={issues > 0 ? "yellow" : "gray"} />
        </div>
        <Tabs value={tab} onValueChange={setTab}>
          <TabsList>
            <TabsTrigger value="installed">Installed</TabsTrigger>
            <TabsTrigger value="catalog">Catalog</TabsTrigger>
          </TabsList>
        </Tabs>
        {error ? <ErrorBox className="mt-0">{error}</ErrorBox> : null}
        {notice ? <p className="text-sm text-amber-600 dark:text-amber-400" data-testid="skills-notice">{notice}</p> : null}
        {tab === "installed" ? (
          <>
            <div className="flex flex-wrap items-center gap-2">
              <Input aria-label="Search skills" placeholder="Search skills…" value={query} onChange={(e) => setQuery(e.target.value)} />
              {agentIds.map((id) => (
                <FilterButton key={id} active={agents.includes(id)} onClick={() => setAgents((l) => toggle(l, id))}>
                  {agentName(id)}
                </FilterButton>
              ))}
              {STATE_FILTERS.map((f) => (
                <FilterButton key={f.value} active={states.includes(f.value)} onClick={() => setStates((l) => toggle(l, f.value))}>
                  {f.label}
                </FilterButton>
              ))}
              <Select size="small" aria-label="Filter by root" value={root} onChange={(e) => setRoot(e.target.value)}>
                <option value="">All roots</option>
                {roots.map((r) => (
                  <option key={r.id} value={r.id}>
                    {r.label}
                  </option>
                ))}
              </Select>
              <Select size="small" aria-label="Sort skills" value={sort} onChange={(e) => setSort(e.target.value as SortOrder)}>
                {SORT_ORDERS.map((o) => (
                  <option key={o.value} value={o.value}>
                    Sort: {o.label}
                  </option>
                ))}
              </Select>
            </div>
            <div className="flex items-center gap-2">
              <Button size="small" variant="secondary" disabled={busy} onClick={() => void skills.checkUpdates()}>
                {skills.checkingUpdates ? "Checking…" : "Check for updates"}
              </Button>
              <NetworkTag />
              {pendingUpdates > 0 ? (
                <>
                  <span className="text-sm">Update available ({pendingUpdates})</span>
                  <Button size="small" disabled={busy} onClick={() => void skills.updateAll()}>
                    Update all
                  </Button>
                </>
              ) : null}
            </div>
            {selection.size > 0 ? (
              <div className="edge flex flex-wrap items-center gap-2 rounded-md border-cyan-500 p-2 text-sm" data-testid="selection-bar">
                <span>{selection.size} selected</span>
                {bulkSwitchTargets(selectedGroups, roots).length === 0 ? (
                  <span className="text-gray-500">Nothing in this selection can be enabled or disabled.</span>
                ) : (
                  bulkSwitchTargets(selectedGroups, roots).map(({ agentId, ids }) => (
                    <span key={agentId} className="flex gap-1">
                      <Button size="small" variant="secondary" disabled={busy} title={`Enable ${ids.length} install${s(ids.length)} for ${agentName(agentId)}`} onClick={() => void skills.setEnabledBulk(ids, true)}>
                        Enable · {agentName(agentId)}
                      </Button>
                      <Button size="small" variant="secondary" disabled={busy} title={`Disable ${ids.length} install${s(ids.length)} for ${agentName(agentId)}`} onClick={() => void skills.setEnabledBulk(ids, false)}>
                        Disable · {agentName(agentId)}
                      </Button>
                    </span>
                  ))
                )}
                <Button size="small" variant="secondary" disabled={busy || copyCandidates.length === 0} onClick={() => setCopyIds(copyCandidates.map((i) => i.id))}>
                  Copy to…
                </Button>
                <Button
                  size="small"
                  variant="danger"
                  disabled={busy || deletion.ids.length === 0}
                  title={deletion.readOnly > 0 ? `${deletion.readOnly} read-only skill${s(deletion.readOnly)} will be skipped` : undefined}
                  onClick={() => void deleteSelected()}
                >
                  Delete
                </Button>
                <Button size="small" variant="secondary" onClick={skills.clearSelection}>
                  Clear
                </Button>
              </div>
            ) : null}
            {loading ? (
              <div className="grid grid-cols-[repeat(auto-fill,minmax(18rem,1fr))] gap-3">
                {Array.from({ length: 6 }, (_, i) => (
                  <div key={i} className="edge h-32 rounded-md border-line bg-gray-100 dark:bg-sunken" />
                ))}
              </div>
            ) : roots.length === 0 ? (
              <div>
                <h2 className="font-bold">No agent skill directories found</h2>
                <p className="text-sm">
                  Corvexa looks for skills in each coding agent's global skills folder (for example <code>~/.claude/skills</code> or{" "}
                  <code>~/.codex/skills</code>). None were detected on this machine yet.
                </p>
              </div>
            ) : skills.skills.length === 0 ? (
              <div className="flex flex-col gap-2">
                <h2 className="font-bold">No skills yet</h2>
                <p className="text-sm">
                  {roots.some((r) => r.exists)
                    ? "These directories exist but don't have any skills in them yet:"
                    : "None of the known skill directories exist on this machine yet:"}
                </p>
                <ul className="font-mono text-xs">
                  {roots.map((r) => (
                    <li key={r.id}>
                      {r.label} — {r.path}
                      {r.exists ? "" : " (not found)"}
                    </li>
                  ))}
                </ul>
                <div className="flex gap-2">
                  <Button size="small" onClick={() => setNewOpen(true)}>
                    + New skill
                  </Button>
                  <Button size="small" variant="secondary" onClick={() => setInstallRequested(true)}>
                    Install a skill
                  </Button>
                </div>
              </div>
            ) : visible.length === 0 ? (
              <p className="text-sm text-gray-500">Nothing matches these filters.</p>
            ) : (
              <div className="grid grid-cols-[repeat(auto-fill,minmax(18rem,1fr))] gap-3">
                {visible.map((group) => (
                  <SkillCard key={group.key} group={group} ordered={ordered} />
                ))}
              </div>
            )}
          </>
        ) : (
          <SkillCatalogView store={installStore} onOpen={(link) => navigate(link)} />
        )}
      </div>
      <InstallSkillDialog
        open={installOpen}
        onClose={() => setInstallRequested(false)}
        store={installStore}
        onOpen={(link) => {
          setInstallRequested(false);
          navigate(link);
        }}
      />
      <NewSkillDialog
        open={newOpen}
        onClose={() => setNewOpen(false)}
        onCreated={(name, installId) => navigate(skillPath(":" + name, installId))}
      />
      <CopyDialog ids={copyIds} excludedRoots={[]} onClose={() => setCopyIds(null)} />
    </PageContainer>
  );
}
