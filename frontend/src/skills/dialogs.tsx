import { useEffect, useRef, useState } from "react";
import { Button, Checkbox, ErrorBox, Input, Modal, Select, TextArea, cx } from "@/components";
import { buildDiffRows, wordDiffSpans, type WordSpan } from "@/pages/tools/rules/text-diff";
import { useSkills } from "@/providers/skills";
import {
  CONFLICT_LABELS,
  SKILL_TEMPLATES,
  agentName,
  checkName,
  errorText,
  rootOf,
  s,
  type ConflictPolicy,
  type DiffEntry,
  type SkillGroup,
  type SkillRoot,
  type SkillTemplate,
} from "@/providers/skillsModel";

function rootLabel(root: SkillRoot): string {
  return `${agentName(root.agentId)} — ${root.label}`;
}

function RootSelect({ label, roots, value, onChange }: { label: string; roots: readonly SkillRoot[]; value: string; onChange: (id: string) => void }) {
  return (
    <Select label={label} value={value} onChange={(e) => onChange(e.target.value)}>
      {roots.map((r) => (
        <option key={r.id} value={r.id}>
          {rootLabel(r)}
        </option>
      ))}
    </Select>
  );
}

function installLabel(roots: readonly SkillRoot[], rootId: string): string {
  return rootOf(roots, rootId)?.label ?? rootId;
}

// ---- new skill ----

export function NewSkillDialog({ open, onClose, onCreated }: { open: boolean; onClose: () => void; onCreated: (name: string, installId: string) => void }) {
  const { roots, busy, error, createSkill, copyToRoot } = useSkills();
  const targets = roots.filter((r) => r.writable && r.installTarget);
  const [name, setName] = useState("");
  const [description, setDescription] = useState("");
  const [template, setTemplate] = useState<SkillTemplate>("portable");
  const [rootId, setRootId] = useState("");
  const [also, setAlso] = useState<string[]>([]);
  const [touched, setTouched] = useState(false);
  const [running, setRunning] = useState(false);
  const chosen = targets.some((r) => r.id === rootId) ? rootId : (targets[0]?.id ?? "");
  const problem = checkName(name);
  const reset = () => {
    setName("");
    setDescription("");
    setTemplate("portable");
    setRootId("");
    setAlso([]);
    setTouched(false);
  };
  const close = () => {
    reset();
    onClose();
  };
  const submit = async () => {
    setTouched(true);
    if (!name || problem || !chosen || busy || running) return;
    setRunning(true);
    try {
      const install = await createSkill(chosen, name, template, description);
      if (!install) return;
      for (const extra of also) if (extra !== chosen) await copyToRoot([install.id], extra, "skip");
      reset();
      onClose();
      onCreated(name, install.id);
    } finally {
      setRunning(false);
    }
  };
  return (
    <Modal
      open={open}
      onClose={close}
      title="New skill"
      description="Creates a SKILL.md from a template in a writable skills folder."
      footer={
        <div className="flex justify-end gap-2">
          <Button variant="secondary" onClick={close}>
            Cancel
          </Button>
          <Button disabled={!name || problem !== null || !chosen || busy || running} onClick={() => void submit()}>
            {running ? "Creating…" : "Create"}
          </Button>
        </div>
      }
    >
      <form
        className="flex flex-col gap-3"
        onSubmit={(e) => {
          e.preventDefault();
          void submit();
        }}
      >
        {error ? <ErrorBox className="mt-0">{error}</ErrorBox> : null}
        <Input
          label="Name"
          required
          placeholder="my-skill-name"
          value={name}
          onChange={(e) => setName(e.target.value)}
          onBlur={() => setTouched(true)}
          error={touched && problem ? problem : undefined}
          helperText={problem === null ? "This becomes both the directory name and the invocation name." : undefined}
        />
        <TextArea aria-label="Description" rows={2} placeholder="What this skill does and when to use it." value={description} onChange={(e) => setDescription(e.target.value)} />
        <Select label="Template" value={template} onChange={(e) => setTemplate(e.target.value as SkillTemplate)}>
          {SKILL_TEMPLATES.map((t) => (
            <option key={t.value} value={t.value}>
              {t.label}
            </option>
          ))}
        </Select>
        <p className="text-xs text-gray-500">{SKILL_TEMPLATES.find((t) => t.value === template)?.description}</p>
        {targets.length === 0 ? (
          <p className="text-sm">No writable skills folder was found for any enabled agent.</p>
        ) : (
          <>
            <RootSelect label="Create in" roots={targets} value={chosen} onChange={setRootId} />
            <div className="flex flex-col gap-1">
              <span className="text-xs">Also create in…</span>
              {targets
                .filter((r) => r.id !== chosen)
                .map((r) => (
                  <Checkbox key={r.id} label={rootLabel(r)} checked={also.includes(r.id)} onChange={(e) => setAlso((l) => (e.target.checked ? [...l, r.id] : l.filter((x) => x !== r.id)))} />
                ))}
            </div>
          </>
        )}
        <button type="submit" hidden />
      </form>
    </Modal>
  );
}

// ---- duplicate ----

export function DuplicateDialog({
  open,
  installId,
  dirName,
  target,
  onClose,
  onDone,
}: {
  open: boolean;
  installId: string;
  dirName: string;
  target: SkillRoot | null;
  onClose: () => void;
  onDone: (name: string, installId: string) => void;
}) {
  const { duplicateSkill } = useSkills();
  const [name, setName] = useState(dirName);
  const [touched, setTouched] = useState(false);
  const [running, setRunning] = useState(false);
  useEffect(() => {
    if (open) {
      setName(dirName);
      setTouched(false);
    }
  }, [open, dirName]);
  const problem = checkName(name);
  const submit = async () => {
    setTouched(true);
    if (!name || problem || running) return;
    setRunning(true);
    try {
      const created = await duplicateSkill(installId, name, target?.id ?? null);
      if (created) {
        onClose();
        onDone(name, created.id);
      }
    } finally {
      setRunning(false);
    }
  };
  return (
    <Modal
      open={open}
      onClose={onClose}
      title="Duplicate skill"
      description={target ? `Copies the tree into ${target.label}.` : "Copies the tree under a new name in the same folder."}
      footer={
        <div className="flex justify-end gap-2">
          <Button variant="secondary" onClick={onClose}>
            Cancel
          </Button>
          <Button disabled={running || !name || problem !== null} onClick={() => void submit()}>
            {running ? "Duplicating…" : "Duplicate"}
          </Button>
        </div>
      }
    >
      <form
        onSubmit={(e) => {
          e.preventDefault();
          void submit();
        }}
      >
        <Input label="New name" required value={name} onChange={(e) => setName(e.target.value)} onBlur={() => setTouched(true)} error={touched && problem ? problem : undefined} />
      </form>
    </Modal>
  );
}

// ---- copy ----

export function CopyDialog({ ids, excludedRoots, onClose }: { ids: string[] | null; excludedRoots: readonly string[]; onClose: () => void }) {
  const { roots, busy, copyToRoot } = useSkills();
  const targets = roots.filter((r) => r.writable && r.installTarget && !excludedRoots.includes(r.id));
  const [rootId, setRootId] = useState("");
  const [policy, setPolicy] = useState<ConflictPolicy>("rename");
  const [running, setRunning] = useState(false);
  const chosen = targets.some((r) => r.id === rootId) ? rootId : (targets[0]?.id ?? "");
  const close = () => {
    setPolicy("rename");
    onClose();
  };
  const n = ids?.length ?? 0;
  return (
    <Modal
      open={ids !== null}
      onClose={close}
      title="Copy to agent"
      description={`Copy ${n} skill${s(n)} into another agent's skills folder.`}
      footer={
        <div className="flex justify-end gap-2">
          <Button variant="secondary" onClick={close}>
            Cancel
          </Button>
          <Button
            disabled={!chosen || busy || running}
            onClick={async () => {
              setRunning(true);
              try {
                await copyToRoot(ids ?? [], chosen, policy);
              } finally {
                setRunning(false);
                close();
              }
            }}
          >
            {running ? "Copying…" : "Copy"}
          </Button>
        </div>
      }
    >
      <div className="flex flex-col gap-3">
        {targets.length === 0 ? (
          <p className="text-sm">No other writable skills folder is available to copy into.</p>
        ) : (
          <RootSelect label="Target" roots={targets} value={chosen} onChange={setRootId} />
        )}
        <fieldset className="flex flex-col gap-1">
          <legend className="text-xs">If it already exists</legend>
          {(Object.keys(CONFLICT_LABELS) as ConflictPolicy[]).map((p) => (
            <label key={p} className="flex items-center gap-2 text-sm">
              <input type="radio" name="conflict" checked={policy === p} onChange={() => setPolicy(p)} />
              {CONFLICT_LABELS[p]}
            </label>
          ))}
        </fieldset>
      </div>
    </Modal>
  );
}

// ---- drift ----

const WORD_MARK = { same: "", removed: "bg-red-500/40", added: "bg-green-500/40" } as const;

function Words({ spans }: { spans: WordSpan[] }) {
  return (
    <>
      {spans.map((span, i) => (
        <span key={i} className={WORD_MARK[span.kind]}>
          {span.text}
        </span>
      ))}
    </>
  );
}

// Source on the left, target on the right, each line with its number, as on the text diff page.
function InlineDiff({ entry }: { entry: DiffEntry }) {
  const rows = buildDiffRows(entry.aText ?? "", entry.bText ?? "");
  const number = "select-none pr-1 text-right text-gray-500";
  return (
    <div className="max-h-64 overflow-auto font-mono text-[11px]" data-testid="inline-diff">
      {rows.map((row, i) => {
        const words = row.kind === "changed" ? wordDiffSpans(row.left ?? "", row.right ?? "") : null;
        return (
          <div key={i} className="grid grid-cols-[auto_1fr_auto_1fr] gap-1" data-testid="inline-diff-row" data-kind={row.kind}>
            <span className={number} data-testid="line-left">{row.leftNo}</span>
            <div className={cx("whitespace-pre-wrap break-all", (row.kind === "removed" || row.kind === "changed") && "bg-red-500/10")}>
              {words ? <Words spans={words.left} /> : row.left}
            </div>
            <span className={number} data-testid="line-right">{row.rightNo}</span>
            <div className={cx("whitespace-pre-wrap break-all", (row.kind === "added" || row.kind === "changed") && "bg-green-500/10")}>
              {words ? <Words spans={words.right} /> : row.right}
            </div>
          </div>
        );
      })}
    </div>
  );
}

export function DriftDialog({
  group,
  open,
  source,
  target,
  onClose,
}: {
  group: SkillGroup;
  open: boolean;
  source?: string;
  target?: string;
  onClose: () => void;
}) {
  const { roots, busy, error, diffInstalls, applyFix } = useSkills();
  const ids = group.installs.map((i) => i.id);
  const [from, setFrom] = useState("");
  const [to, setTo] = useState("");
  const [entries, setEntries] = useState<DiffEntry[]>([]);
  const [comparing, setComparing] = useState(false);
  const [compareError, setCompareError] = useState<string | null>(null);
  const [selected, setSelected] = useState<ReadonlySet<string>>(new Set());
  const [openPath, setOpenPath] = useState<string | null>(null);
  const [syncing, setSyncing] = useState(false);
  const asked = useRef(0);

  useEffect(() => {
    if (!open) return;
    const a = source && ids.includes(source) ? source : ids[0];
    const b = target && ids.includes(target) ? target : (ids.find((id) => id !== a) ?? ids[1]);
    setFrom(a ?? "");
    setTo(b ?? "");
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [open, source, target]);

  useEffect(() => {
    if (!open || !from || !to || from === to) {
      setEntries([]);
      return;
    }
    const mine = ++asked.current;
    setComparing(true);
    setCompareError(null);
    setOpenPath(null);
    diffInstalls(from, to)
      .then((list) => {
        if (mine !== asked.current) return;
        setEntries(list);
        // A file only the target has ("added") has nothing to copy from the source: offered, not chosen.
        setSelected(new Set(list.filter((e) => e.status === "changed" || e.status === "removed").map((e) => e.relPath)));
      })
      .catch((failure: unknown) => mine === asked.current && setCompareError(errorText(failure)))
      .finally(() => mine === asked.current && setComparing(false));
  }, [open, from, to, diffInstalls]);

  const same = from === to;
  const choice = (label: string, value: string, set: (v: string) => void) => (
    <Select label={label} value={value} onChange={(e) => set(e.target.value)}>
      {group.installs.map((i) => (
        <option key={i.id} value={i.id}>
          {installLabel(roots, i.rootId)}
        </option>
      ))}
    </Select>
  );
  return (
    <Modal
      open={open}
      onClose={onClose}
      size="xl"
      title="Resolve drift"
      description="Copies files from the source install over the target. Review before syncing — this overwrites the target's copy of each selected file."
      footer={
        <div className="flex justify-end gap-2">
          <Button variant="secondary" onClick={onClose}>
            Cancel
          </Button>
          <Button
            disabled={busy || syncing || selected.size === 0 || same}
            onClick={async () => {
              setSyncing(true);
              try {
                await applyFix(to, "sync-from", { fromInstallId: from, files: [...selected] });
              } finally {
                setSyncing(false);
                onClose();
              }
            }}
          >
            {syncing ? "Syncing…" : `Sync ${selected.size} selected`}
          </Button>
        </div>
      }
    >
      <div className="flex flex-col gap-3" data-testid="drift-dialog">
        {error ? <ErrorBox className="mt-0">{error}</ErrorBox> : null}
        {compareError ? <ErrorBox className="mt-0">{compareError}</ErrorBox> : null}
        <div className="flex items-end gap-2">
          {choice("Source (copy from)", from, setFrom)}
          <Button
            variant="secondary"
            size="small"
            title="Swap source and target"
            onClick={() => {
              setFrom(to);
              setTo(from);
            }}
          >
            ⇄
          </Button>
          {choice("Target (gets overwritten)", to, setTo)}
        </div>
        {same ? (
          <p className="text-sm">Pick two different installs to compare.</p>
        ) : comparing ? (
          <p className="text-sm">Comparing…</p>
        ) : entries.length === 0 && !compareError ? (
          <p className="text-sm">No differences between these two installs.</p>
        ) : (
          <ul className="flex flex-col gap-1">
            {entries.map((entry) => (
              <li key={entry.relPath} className="flex flex-col gap-1">
                <span className="flex items-center gap-2 text-sm">
                  <input
                    type="checkbox"
                    aria-label={`Sync ${entry.relPath}`}
                    disabled={entry.status === "same"}
                    checked={selected.has(entry.relPath)}
                    onChange={(e) =>
                      setSelected((cur) => {
                        const next = new Set(cur);
                        if (e.target.checked) next.add(entry.relPath);
                        else next.delete(entry.relPath);
                        return next;
                      })
                    }
                  />
                  <button
                    type="button"
                    className="font-mono underline-offset-2 hover:underline disabled:no-underline"
                    disabled={entry.status === "same"}
                    onClick={() => setOpenPath((p) => (p === entry.relPath ? null : entry.relPath))}
                  >
                    {entry.relPath}
                  </button>
                  <span className="font-mono text-xs text-gray-500">{entry.status}</span>
                </span>
                {openPath === entry.relPath ? <InlineDiff entry={entry} /> : null}
              </li>
            ))}
          </ul>
        )}
      </div>
    </Modal>
  );
}
