import { useCallback, useEffect, useRef, useState } from "react";
import { Link, useLocation, useNavigate, useSearchParams } from "react-router-dom";
import { Button, ErrorBox, NetworkTag, PageContainer, Tabs, TabsList, TabsTrigger, cx } from "@/components";
import { dialog } from "@/platform";
import { useLeaveGuard } from "@/state/leaveGuard";
import { skillsClient, useSkills } from "@/providers/skills";
import {
  ROOT_FIX_PREFIX,
  agentName,
  errorText,
  rootOf,
  sizeText,
  skillPath,
  skillMdBody,
  type DiagnosticLevel,
  type SkillDiagnostic,
  type SkillFixId,
  type SkillGroup,
  type SkillInstall,
  type SkillRoot,
} from "@/providers/skillsModel";
import { AgentSwitchRow, GroupTags } from "./AgentSwitchRow";
import { CopyDialog, DriftDialog, DuplicateDialog } from "./dialogs";
import { EditTab } from "./EditTab";
import { FILE_MANAGER, FilesTab } from "./FilesTab";
import { SkillMarkdown } from "./SkillMarkdown";
import { pinnedParams, shownFor } from "./shownInstall";

const LEVEL_DOT: Record<DiagnosticLevel, string> = { error: "bg-red-500", warning: "bg-amber-500", info: "bg-cyan-500" };

function Dot({ level }: { level: DiagnosticLevel }) {
  return <span className={cx("inline-block h-2 w-2 shrink-0 rounded-full", LEVEL_DOT[level])} />;
}

/** The skill key of a location "/skills/<key>", decoded once. */
export function skillKeyOf(pathname: string): string {
  const raw = pathname.replace(/^\/skills\//, "").replace(/\/$/, "");
  try {
    return decodeURIComponent(raw);
  } catch {
    return raw;
  }
}

function managedBy(root: SkillRoot | undefined): string {
  if (root?.kind === "plugin") return `plugin: ${root.namespace}`;
  if (root?.kind === "system") return "the agent (system skill)";
  return "a plugin";
}

function localTime(text: string): string {
  const date = new Date(text);
  return Number.isNaN(date.getTime()) ? text : date.toLocaleString();
}

function compact(value: unknown): string {
  return typeof value === "object" && value !== null ? JSON.stringify(value) : String(value);
}

function Rows({ rows, testId }: { rows: Array<[string, string]>; testId?: string }) {
  return (
    <table className="w-full text-sm" data-testid={testId}>
      <tbody>
        {rows.map(([k, v]) => (
          <tr key={k} className="border-b border-line">
            <th className="w-48 py-1 text-left font-mono text-xs text-gray-500">{k}</th>
            <td className="py-1 font-mono text-xs">{v}</td>
          </tr>
        ))}
      </tbody>
    </table>
  );
}

function Overview({ install, onDiagnostics }: { install: SkillInstall; onDiagnostics: () => void }) {
  const [body, setBody] = useState<{ text?: string; error?: string } | null>(null);
  useEffect(() => {
    let live = true;
    setBody(null);
    skillsClient
      .readFile(install.id, "SKILL.md")
      .then((file) => live && setBody({ text: skillMdBody(file) }))
      .catch((failure: unknown) => live && setBody({ error: errorText(failure) }));
    return () => {
      live = false;
    };
  }, [install.id, install.treeHash]);
  const fm = install.frontmatter;
  const rows: Array<[string, string]> = [
    ["Name", fm.name ?? "—"],
    ["Description", fm.description ?? "—"],
  ];
  if (fm.license !== undefined) rows.push(["License", fm.license]);
  if (fm.compatibility !== undefined) rows.push(["Compatibility", fm.compatibility]);
  if (fm.allowedTools !== undefined) rows.push(["Allowed tools", fm.allowedTools.join(", ")]);
  for (const [k, v] of Object.entries(fm.metadata ?? {})) rows.push([`metadata.${k}`, v]);
  for (const [k, v] of [...Object.entries(fm.claude ?? {}), ...Object.entries(fm.unknown ?? {})]) rows.push([k, compact(v)]);
  const sidecar = install.codexSidecar;
  const sidecarRows: Array<[string, string]> = [];
  if (sidecar?.displayName !== undefined) sidecarRows.push(["Display name", sidecar.displayName]);
  if (sidecar?.shortDescription !== undefined) sidecarRows.push(["Short description", sidecar.shortDescription]);
  if (sidecar?.tools && sidecar.tools.length > 0) sidecarRows.push(["Tools", sidecar.tools.join(", ")]);
  if (sidecar?.allowImplicitInvocation !== undefined) sidecarRows.push(["Implicit invocation", sidecar.allowImplicitInvocation ? "Allowed" : "Disallowed"]);
  return (
    <div className="flex flex-col gap-4">
      {install.diagnostics.length > 0 ? (
        <button type="button" onClick={onDiagnostics} className="edge flex flex-col gap-1 rounded-md border-amber-500 p-3 text-left text-sm">
          {install.diagnostics.slice(0, 3).map((d, i) => (
            <span key={i} className="flex items-center gap-2">
              <Dot level={d.level} />
              <span className="font-mono text-xs">{d.code}</span>
              <span>{d.message}</span>
            </span>
          ))}
          {install.diagnostics.length > 3 ? <span className="text-xs">+{install.diagnostics.length - 3} more — view Diagnostics</span> : null}
        </button>
      ) : null}
      {install.frontmatterError ? <ErrorBox className="mt-0">Frontmatter failed to parse: {install.frontmatterError}</ErrorBox> : null}
      <div className="edge rounded-md border-line p-4">
        {body === null ? (
          <p className="text-sm">Loading…</p>
        ) : body.error !== undefined ? (
          <ErrorBox className="mt-0">{body.error}</ErrorBox>
        ) : (
          <SkillMarkdown text={body.text ? body.text : "_This skill has no body._"} testId="skill-body" />
        )}
      </div>
      {sidecar ? (
        <div>
          <h3 className="font-bold">Codex sidecar</h3>
          <Rows rows={sidecarRows} />
        </div>
      ) : null}
      <div>
        <h3 className="font-bold">Frontmatter</h3>
        <Rows rows={rows} testId="frontmatter-table" />
      </div>
    </div>
  );
}

function Provenance({ install }: { install: SkillInstall }) {
  const { updates, checkingUpdates, busy, checkUpdates, updateSkill } = useSkills();
  const p = install.provenance;
  const rows: Array<[string, string]> = [];
  if (p) {
    rows.push(["Source", p.source]);
    if (p.ref) rows.push(["Ref", p.ref]);
    if (p.treeSha) rows.push(["Tree SHA", p.treeSha.slice(0, 12)]);
    rows.push(["Installed", localTime(p.installedAt)], ["Updated", localTime(p.updatedAt)]);
  } else rows.push(["Path", install.path]);
  rows.push(["Tree hash", install.treeHash.slice(0, 12)], ["Modified", localTime(install.modifiedAt)], ["Files", String(install.files)], ["Size", sizeText(install.bytes)]);
  const found = updates.find((u) => u.installId === install.id && u.changed);
  return (
    <div className="flex flex-col gap-3">
      {p ? null : <p className="text-sm">Not installed by Corvexa.</p>}
      <Rows rows={rows} />
      {p?.source.startsWith("github:") ? (
        <div className="flex items-center gap-2">
          <Button size="small" variant="secondary" disabled={busy} onClick={() => void checkUpdates()}>
            {checkingUpdates ? "Checking…" : "Check for updates"}
          </Button>
          <NetworkTag />
          {found ? (
            <>
              <span className="text-sm">
                Update available{found.latestSha ? ` → ${found.latestSha.slice(0, 7)}` : ""}
              </span>
              <Button size="small" disabled={busy} onClick={() => void updateSkill(install.id)}>
                Update
              </Button>
            </>
          ) : null}
        </div>
      ) : null}
    </div>
  );
}

const LEVEL_HEADINGS: Array<[DiagnosticLevel, string]> = [
  ["error", "Errors"],
  ["warning", "Warnings"],
  ["info", "Info"],
];

function DiagnosticRow({ d, onFix }: { d: SkillDiagnostic; onFix?: () => void }) {
  const { busy } = useSkills();
  return (
    <li className="flex items-center gap-2 text-sm" data-testid="diagnostic" data-code={d.code}>
      <Dot level={d.level} />
      <span className="font-mono text-xs">{d.code}</span>
      <span className="flex-1">{d.message}</span>
      {d.fix ? (
        <Button size="small" variant="secondary" disabled={busy || !onFix} title={onFix ? undefined : "Not available here"} onClick={onFix}>
          {d.fix === "sync-from" ? "Resolve…" : "Fix"}
        </Button>
      ) : null}
    </li>
  );
}

function Diagnostics({ install, onFix }: { install: SkillInstall; onFix: (fix: SkillFixId, target: { install?: string; root?: string }) => void }) {
  const { rootDiagnostics, roots } = useSkills();
  const rootFindings = rootDiagnostics.find((r) => r.rootId === install.rootId)?.diagnostics ?? [];
  const root = rootOf(roots, install.rootId);
  if (install.diagnostics.length === 0 && rootFindings.length === 0) return <p className="text-sm">No diagnostics — this skill looks clean.</p>;
  return (
    <div className="flex flex-col gap-4" data-testid="diagnostics-tab">
      {LEVEL_HEADINGS.map(([level, heading]) => {
        const list = install.diagnostics.filter((d) => d.level === level);
        if (list.length === 0) return null;
        return (
          <section key={level}>
            <h3 className="font-bold">
              {heading} ({list.length})
            </h3>
            <ul className="flex flex-col gap-1">
              {list.map((d, i) => (
                <DiagnosticRow key={i} d={d} onFix={d.fix ? () => onFix(d.fix!, { install: install.id }) : undefined} />
              ))}
            </ul>
          </section>
        );
      })}
      {rootFindings.length > 0 ? (
        <section>
          <h3 className="font-bold">
            Root{root?.label ? ` — ${root.label}` : ""} ({rootFindings.length})
          </h3>
          <ul className="flex flex-col gap-1">
            {rootFindings.map((d, i) => (
              <DiagnosticRow key={i} d={d} onFix={d.fix ? () => onFix(d.fix!, { root: install.rootId }) : undefined} />
            ))}
          </ul>
        </section>
      ) : null}
    </div>
  );
}

async function discardOk(): Promise<boolean> {
  return (await dialog.message("Discard unsaved changes?", { title: "Unsaved changes", kind: "warning", buttons: "OkCancel" })) === "Ok";
}

export default function SkillPage() {
  const skills = useSkills();
  const { roots, loading, error, notice, busy } = skills;
  const location = useLocation();
  const navigate = useNavigate();
  const [params, setParams] = useSearchParams();
  const key = skillKeyOf(location.pathname);
  const [tab, setTab] = useState("overview");
  const [dirty, setDirty] = useState(false);
  // What the page showed at its last render: when the editor's text becomes unsaved, the install
  // that text belongs to.
  const lastShown = useRef<{ group: SkillGroup; install: SkillInstall } | null>(null);
  const { group, install, gone } = shownFor(skills.skills, key, roots, params.get("install"), dirty ? lastShown.current : null);
  lastShown.current = group && install ? { group, install } : null;
  const [menuOpen, setMenuOpen] = useState(false);
  const [duplicateOpen, setDuplicateOpen] = useState(false);
  const [copyOpen, setCopyOpen] = useState(false);
  const [drift, setDrift] = useState<{ source?: string; target?: string } | null>(null);
  const menuRef = useRef<HTMLDivElement>(null);
  const onDirtyChange = useCallback((value: boolean) => setDirty(value), []);

  useEffect(() => {
    if (!dirty) return;
    const onBeforeUnload = (event: BeforeUnloadEvent) => {
      event.preventDefault();
      event.returnValue = "";
    };
    window.addEventListener("beforeunload", onBeforeUnload);
    return () => window.removeEventListener("beforeunload", onBeforeUnload);
  }, [dirty]);

  useEffect(() => {
    if (!menuOpen) return;
    const onDown = (event: MouseEvent) => {
      if (!menuRef.current?.contains(event.target as Node)) setMenuOpen(false);
    };
    document.addEventListener("mousedown", onDown);
    return () => document.removeEventListener("mousedown", onDown);
  }, [menuOpen]);

  // Leaving the page (the back link, the install switch, the shell's links, keys and history
  // steps) goes through the router, which asks first; the tabs are the page's own.
  const { pass } = useLeaveGuard(dirty, async () => {
    if (!(await discardOk())) return false;
    // The edited install is let go before the move, so that a switch of the install shows the new one.
    setDirty(false);
    return true;
  });

  // Unsaved text holds the install it belongs to in the address too, so that it stays shown after a
  // save even when a copy of the skill has since turned up in a folder listed before it.
  const pinnedId = dirty && !gone ? install?.id : undefined;
  useEffect(() => {
    if (pinnedId === undefined) return;
    const next = pinnedParams(params, pinnedId);
    if (next) pass(() => setParams(next, { replace: true }));
  }, [pinnedId, params, setParams, pass]);
  const guarded = async (action: () => void) => {
    if (dirty && !(await discardOk())) return;
    setDirty(false);
    action();
  };

  const back = (
    <Link to="/skills" className="font-mono text-xs text-cyan-600 dark:text-cyan-500">
      ← BACK TO SKILLS
    </Link>
  );

  if (!group && !loading) {
    return (
      <PageContainer maxWidth="lg">
        {back}
        <h1 className="mt-4 text-xl font-bold">Skill not found</h1>
        <p className="text-sm">It may have been removed, renamed, or moved outside a known skills directory.</p>
      </PageContainer>
    );
  }
  if (!group || !install) {
    return (
      <PageContainer maxWidth="lg">
        <p className="text-sm">Loading…</p>
      </PageContainer>
    );
  }

  const root = rootOf(roots, install.rootId);
  const readOnly = root?.writable !== true;
  const duplicateTarget = readOnly ? (roots.find((r) => r.agentId === install.agentId && r.writable && r.installTarget) ?? null) : null;
  const banner = readOnly ? (
    <div className="edge flex items-center justify-between rounded-md border-amber-500 bg-amber-500/10 p-3 text-sm" data-testid="read-only-banner">
      <span>Managed by {managedBy(root)} — duplicate to edit.</span>
      {duplicateTarget ? (
        <Button size="small" variant="secondary" onClick={() => setDuplicateOpen(true)}>
          Duplicate to {duplicateTarget.label}
        </Button>
      ) : (
        <Button size="small" variant="secondary" disabled title="Coming soon">
          Duplicate…
        </Button>
      )}
    </div>
  ) : null;

  const reveal = () => void skills.run(() => skillsClient.reveal(install.id));
  const onFix = (fix: SkillFixId, target: { install?: string; root?: string }) => {
    if (fix === "sync-from") setDrift({ target: target.install });
    else void skills.applyFix(target.root ? ROOT_FIX_PREFIX + target.root : target.install!, fix);
  };
  const deleteSkill = async () => {
    const answer = await dialog.message(`Move '${install.dirName}' to the trash? This can be undone from your system trash.`, {
      title: "Delete skill",
      kind: "warning",
      buttons: "OkCancel",
    });
    if (answer !== "Ok") return;
    await skills.deleteSkills([install.id]);
    // The skill and its text are gone: there is nothing left to keep the user for.
    pass(() => navigate("/skills"));
  };
  const menuItem = (label: string, action: () => void, options: { disabled?: boolean; title?: string; danger?: boolean } = {}) => (
    <button
      type="button"
      role="menuitem"
      disabled={options.disabled}
      title={options.title}
      onClick={() => {
        setMenuOpen(false);
        setTimeout(action, 0);
      }}
      className={cx("block w-full px-3 py-1.5 text-left text-sm hover:bg-cyan-500/10 disabled:text-gray-400", options.danger && "text-red-500")}
    >
      {label}
    </button>
  );

  return (
    <PageContainer maxWidth="xl">
      <div className="flex flex-col gap-4" data-testid="skill-page">
        {back}
        <div className="flex items-start justify-between gap-4">
          <div className="flex flex-col gap-2">
            <div className="flex items-center gap-2">
              {group.namespace ? <span className="rounded-sm border border-line px-1 font-mono text-xs">{group.namespace}</span> : null}
              <h1 className="font-display text-2xl font-bold">{group.name}</h1>
            </div>
            <GroupTags group={group} withUpdate={false} />
            {group.description ? <p className="text-sm">{group.description}</p> : null}
            <button type="button" title={`Reveal in ${FILE_MANAGER}`} onClick={reveal} className="text-left font-mono text-xs text-gray-500 hover:underline">
              {install.path}
            </button>
            <AgentSwitchRow group={group} size="medium" />
          </div>
          <div className="relative" ref={menuRef}>
            <Button size="small" variant="secondary" aria-haspopup="menu" aria-expanded={menuOpen} onClick={() => setMenuOpen((o) => !o)}>
              ⋯ Actions
            </Button>
            {menuOpen ? (
              <div role="menu" className="edge absolute right-0 z-20 mt-1 w-64 rounded-md border-line bg-white py-1 shadow-lg dark:bg-raised">
                {menuItem(`Reveal in ${FILE_MANAGER}`, reveal)}
                <hr className="my-1 border-line" />
                {readOnly
                  ? duplicateTarget
                    ? menuItem(`Duplicate to ${duplicateTarget.label}`, () => setDuplicateOpen(true))
                    : menuItem("Duplicate…", () => undefined, { disabled: true, title: `No writable skills folder found for ${agentName(install.agentId)}` })
                  : menuItem("Duplicate…", () => setDuplicateOpen(true))}
                {menuItem("Copy to agent…", () => setCopyOpen(true))}
                {group.hasDrift ? (
                  <>
                    <hr className="my-1 border-line" />
                    {menuItem("Resolve drift…", () => setDrift({ target: install.id }))}
                  </>
                ) : null}
                <hr className="my-1 border-line" />
                {menuItem("Delete…", () => void deleteSkill(), {
                  danger: true,
                  disabled: readOnly,
                  title: readOnly ? "Managed by the agent/plugin — cannot delete here" : undefined,
                })}
              </div>
            ) : null}
          </div>
        </div>
        {group.installs.length > 1 ? (
          <div className="flex flex-wrap gap-1" data-testid="install-switcher">
            {group.installs.map((i) => (
              <button
                key={i.id}
                type="button"
                aria-pressed={i.id === install.id}
                onClick={() => {
                  const next = new URLSearchParams(params);
                  next.set("install", i.id);
                  setParams(next);
                }}
                className={cx("rounded-sm border px-2 py-0.5 font-mono text-xs", i.id === install.id ? "border-cyan-500 bg-accent text-on-accent" : "border-gray-400")}
              >
                {rootOf(roots, i.rootId)?.label ?? i.rootId}
              </button>
            ))}
          </div>
        ) : null}
        <Tabs
          value={tab}
          onValueChange={(next) => {
            if (tab === "edit" && next !== "edit") void guarded(() => setTab(next));
            else setTab(next);
          }}
        >
          <TabsList>
            <TabsTrigger value="overview">Overview</TabsTrigger>
            <TabsTrigger value="edit">{dirty ? "Edit •" : "Edit"}</TabsTrigger>
            <TabsTrigger value="files">Files</TabsTrigger>
            <TabsTrigger value="diagnostics">{install.diagnostics.length > 0 ? `Diagnostics (${install.diagnostics.length})` : "Diagnostics"}</TabsTrigger>
            <TabsTrigger value="provenance">Provenance</TabsTrigger>
          </TabsList>
        </Tabs>
        {error ? <ErrorBox className="mt-0">{error}</ErrorBox> : null}
        {gone ? (
          <div role="alert" className="edge rounded-md border-amber-500 bg-amber-500/10 p-3 text-sm" data-testid="install-gone">
            This copy of the skill is no longer on disk ({install.path}). Your unsaved changes stay here until you leave the page.
          </div>
        ) : null}
        {notice ? <p className="text-sm text-amber-600 dark:text-amber-400" data-testid="skills-notice">{notice}</p> : null}
        {tab === "overview" ? <Overview install={install} onDiagnostics={() => setTab("diagnostics")} /> : null}
        {tab === "edit" ? <EditTab key={install.id} install={install} readOnly={readOnly} banner={banner} onDirtyChange={onDirtyChange} /> : null}
        {tab === "files" ? <FilesTab key={install.id} install={install} readOnly={readOnly} banner={banner} /> : null}
        {tab === "diagnostics" ? <Diagnostics install={install} onFix={onFix} /> : null}
        {tab === "provenance" ? <Provenance install={install} /> : null}
      </div>
      <DuplicateDialog
        open={duplicateOpen}
        installId={install.id}
        dirName={install.dirName}
        target={duplicateTarget}
        onClose={() => setDuplicateOpen(false)}
        onDone={(name, id) => navigate(skillPath(":" + name, id))}
      />
      <CopyDialog ids={copyOpen ? [install.id] : null} excludedRoots={group.installs.map((i) => i.rootId)} onClose={() => setCopyOpen(false)} />
      {drift ? <DriftDialog group={group} open source={drift.source} target={drift.target} onClose={() => setDrift(null)} /> : null}
      {busy ? <span className="sr-only">Working…</span> : null}
    </PageContainer>
  );
}
