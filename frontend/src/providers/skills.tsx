// The skills manager's shared state: the last listing, the settings, the selection of the list
// page and every action the pages start, each with the command it calls and the summary it leaves.
import { useCallback, useEffect, useMemo, useRef, useState, type ReactNode } from "react";
import { invoke, listen } from "@/platform";
import { useEventsLost } from "@/state/useEventsLost";
import { createRequiredContext, useRequiredContext } from "./context";
import {
  DEFAULT_SKILLS_SETTINGS,
  applyOptimisticEnabled,
  copyNotice,
  deleteNotice,
  enableNotice,
  errorText,
  installNotice,
  normalizeSettings,
  updateAllNotice,
  updatesNotice,
  type BulkResult,
  type ConflictPolicy,
  type DiffEntry,
  type FileContent,
  type FileEntry,
  type FileStamp,
  type FrontmatterChange,
  type RootDiagnostics,
  type SkillFixId,
  type SkillGroup,
  type SkillInstall,
  type SkillRoot,
  type SkillTemplate,
  type SkillsListing,
  type SkillsSettings,
} from "./skillsModel";

export type { DiagnosticLevel } from "./skillsModel";
export { hasIssues } from "./skillsModel";

/** What the shell reads of a skill (sidebar, palette, recent pages). */
export type SkillSummary = Pick<SkillGroup, "key" | "name" | "displayName" | "agents"> & {
  namespace?: string | null;
  worstDiagnostic?: SkillGroup["worstDiagnostic"] | null;
};

// ---- the client: one wrapper per command, with its argument keys ----

export const skillsClient = {
  list: (forceReload = false) => invoke<SkillsListing>("skills_list", { forceReload }),
  listFiles: (installId: string) => invoke<FileEntry[]>("skills_list_files", { installId }),
  readFile: (installId: string, relPath: string) => invoke<FileContent>("skills_read_file", { installId, relPath }),
  writeFile: (installId: string, relPath: string, content: string, expectedStamp: FileStamp | null = null) =>
    invoke<FileStamp>("skills_write_file", { installId, relPath, content, expectedStamp }),
  createFile: (installId: string, relPath: string, isDir = false) => invoke<void>("skills_create_file", { installId, relPath, isDir }),
  renameFile: (installId: string, from: string, to: string) => invoke<void>("skills_rename_file", { installId, from, to }),
  deleteFile: (installId: string, relPath: string) => invoke<void>("skills_delete_file", { installId, relPath }),
  writeSkillMd: (installId: string, body: string | null, changes: FrontmatterChange[] = [], expectedStamp: FileStamp | null = null) =>
    invoke<FileStamp>("skills_write_skill_md", { installId, body, changes, expectedStamp }),
  reveal: (installId: string) => invoke<void>("skills_reveal", { installId }),
  setEnabled: (installId: string, enabled: boolean, claudeMode: string | null = null) =>
    invoke<SkillInstall>("skills_set_enabled", { installId, enabled, claudeMode }),
  setEnabledBulk: (installIds: string[], enabled: boolean, claudeMode: string | null = null) =>
    invoke<BulkResult[]>("skills_set_enabled_bulk", { installIds, enabled, claudeMode }),
  applyFix: (installId: string, fixId: SkillFixId, payload: unknown = null) =>
    invoke<string>("skills_apply_fix", { installId, fixId, payload }),
  create: (rootId: string, name: string, template: SkillTemplate, description: string) =>
    invoke<SkillInstall>("skills_create", { rootId, name, template, description }),
  deleteBulk: (installIds: string[]) => invoke<BulkResult[]>("skills_delete_bulk", { installIds }),
  duplicate: (installId: string, newName: string, targetRootId: string | null = null) =>
    invoke<SkillInstall>("skills_duplicate", { installId, newName, targetRootId }),
  copyToRootBulk: (installIds: string[], rootId: string, conflict: ConflictPolicy) =>
    invoke<BulkResult[]>("skills_copy_to_root_bulk", { installIds, rootId, conflict }),
  diffInstalls: (aId: string, bId: string) => invoke<DiffEntry[]>("skills_diff_installs", { aId, bId }),
  parseInstallSource: (input: string) => invoke<unknown>("skills_parse_install_source", { input }),
  previewInstall: (source: unknown) => invoke<unknown>("skills_preview_install", { source }),
  install: (source: unknown, selectedPaths: string[], rootIds: string[], conflict: ConflictPolicy = "skip") =>
    invoke<InstallOutcome[]>("skills_install", { source, selectedPaths, rootIds, conflict }),
  getSettings: () => invoke<unknown>("skills_get_settings", {}),
  setSettings: (settings: SkillsSettings) => invoke<unknown>("skills_set_settings", { settings }),
  defaultRootFor: (agentId: string) => invoke<string | null>("skills_default_root_for", { agentId }),
  catalog: (refresh = false) => invoke<unknown>("skills_catalog", { refresh }),
  checkUpdates: () => invoke<UpdateRecord[]>("skills_check_updates", {}),
  update: (installId: string) => invoke<SkillInstall>("skills_update", { installId }),
  updateAll: () => invoke<Array<{ installId: string; error?: string | null }>>("skills_update_all", {}),
};

export interface InstallOutcome {
  ok?: boolean;
  [field: string]: unknown;
}

export interface UpdateRecord {
  installId: string;
  name?: string;
  source?: string;
  currentSha?: string | null;
  latestSha?: string | null;
  changed?: boolean;
}

export interface SkillsValue {
  snapshot: SkillsListing | null;
  skills: SkillGroup[];
  roots: SkillRoot[];
  rootDiagnostics: RootDiagnostics[];
  loading: boolean;
  busy: boolean;
  error: string | null;
  notice: string | null;
  setNotice: (notice: string | null) => void;
  refresh: (force?: boolean) => Promise<void>;
  run: (action: () => Promise<unknown>) => Promise<void>;
  setEnabled: (installId: string, enabled: boolean, claudeMode?: string | null) => Promise<void>;
  setEnabledBulk: (installIds: string[], enabled: boolean, claudeMode?: string | null) => Promise<void>;
  applyFix: (installId: string, fixId: SkillFixId, payload?: unknown) => Promise<void>;
  createSkill: (rootId: string, name: string, template: SkillTemplate, description: string) => Promise<SkillInstall | null>;
  deleteSkills: (installIds: string[]) => Promise<void>;
  duplicateSkill: (installId: string, newName: string, targetRootId?: string | null) => Promise<SkillInstall | null>;
  copyToRoot: (installIds: string[], rootId: string, conflict: ConflictPolicy) => Promise<void>;
  installSkills: (source: unknown, selectedPaths: string[], rootIds: string[], conflict?: ConflictPolicy) => Promise<InstallOutcome[]>;
  diffInstalls: (aId: string, bId: string) => Promise<DiffEntry[]>;
  selection: ReadonlySet<string>;
  anchor: string | null;
  setAnchor: (key: string | null) => void;
  toggleSelected: (key: string, other?: string) => void;
  clearSelection: () => void;
  selectAll: (keys: readonly string[]) => void;
  settings: SkillsSettings;
  loadSettings: () => Promise<void>;
  saveSettings: (settings: SkillsSettings) => Promise<SkillsSettings>;
  catalog: unknown;
  catalogLoading: boolean;
  loadCatalog: (refresh?: boolean) => Promise<void>;
  updates: UpdateRecord[];
  checkingUpdates: boolean;
  checkUpdates: () => Promise<void>;
  updateSkill: (installId: string) => Promise<SkillInstall | null>;
  updateAll: () => Promise<void>;
}

const SkillsContext = createRequiredContext<SkillsValue>();

export function SkillsProvider({ children }: { children: ReactNode }) {
  const [snapshot, setSnapshot] = useState<SkillsListing | null>(null);
  const [loading, setLoading] = useState(true);
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const [notice, setNotice] = useState<string | null>(null);
  const [selection, setSelection] = useState<ReadonlySet<string>>(new Set());
  const [anchor, setAnchor] = useState<string | null>(null);
  const [settings, setSettings] = useState<SkillsSettings>(DEFAULT_SKILLS_SETTINGS);
  const [catalog, setCatalog] = useState<unknown>(null);
  const [catalogLoading, setCatalogLoading] = useState(false);
  const [updates, setUpdates] = useState<UpdateRecord[]>([]);
  const [checkingUpdates, setCheckingUpdates] = useState(false);
  // Listings can overlap (an event during an action); the one asked for last is the one kept.
  const generation = useRef(0);

  const refresh = useCallback(async (force = false) => {
    const mine = ++generation.current;
    try {
      const listing = await skillsClient.list(force);
      if (mine === generation.current) {
        setSnapshot(listing);
        setError(null);
      }
    } catch (failure) {
      if (mine === generation.current) setError(errorText(failure));
    } finally {
      setLoading(false);
    }
  }, []);

  const run = useCallback(async (action: () => Promise<unknown>) => {
    setError(null);
    setNotice(null);
    setBusy(true);
    try {
      await action();
    } catch (failure) {
      setError(errorText(failure));
    } finally {
      setBusy(false);
    }
  }, []);

  const optimistic = useCallback((ids: readonly string[], enabled: boolean, mode: string | null | undefined) => {
    setSnapshot((current) => (current ? applyOptimisticEnabled(current, ids, enabled, mode) : current));
  }, []);

  const setEnabled = useCallback(
    (installId: string, enabled: boolean, claudeMode: string | null = null) =>
      run(async () => {
        optimistic([installId], enabled, claudeMode);
        let failure: unknown = null;
        try {
          await skillsClient.setEnabled(installId, enabled, claudeMode);
        } catch (e) {
          failure = e;
        }
        await refresh(true);
        if (failure !== null) throw failure;
      }),
    [run, optimistic, refresh],
  );

  const setEnabledBulk = useCallback(
    (installIds: string[], enabled: boolean, claudeMode: string | null = null) =>
      run(async () => {
        if (installIds.length === 0) return;
        optimistic(installIds, enabled, claudeMode);
        try {
          const results = await skillsClient.setEnabledBulk(installIds, enabled, claudeMode);
          const text = enableNotice(results, enabled);
          if (text) setNotice(text);
        } finally {
          await refresh(true);
        }
      }),
    [run, optimistic, refresh],
  );

  const applyFix = useCallback(
    (installId: string, fixId: SkillFixId, payload: unknown = null) =>
      run(async () => {
        const message = await skillsClient.applyFix(installId, fixId, payload);
        await refresh(true);
        setNotice(message);
      }),
    [run, refresh],
  );

  const createSkill = useCallback(
    async (rootId: string, name: string, template: SkillTemplate, description: string) => {
      let created: SkillInstall | null = null;
      await run(async () => {
        created = await skillsClient.create(rootId, name, template, description);
        await refresh(true);
      });
      return created;
    },
    [run, refresh],
  );

  const duplicateSkill = useCallback(
    async (installId: string, newName: string, targetRootId: string | null = null) => {
      let created: SkillInstall | null = null;
      await run(async () => {
        created = await skillsClient.duplicate(installId, newName, targetRootId);
        await refresh(true);
      });
      return created;
    },
    [run, refresh],
  );

  const deleteSkills = useCallback(
    (installIds: string[]) =>
      run(async () => {
        if (installIds.length === 0) return;
        try {
          setNotice(deleteNotice(await skillsClient.deleteBulk(installIds)));
        } finally {
          await refresh(true);
        }
      }),
    [run, refresh],
  );

  const copyToRoot = useCallback(
    (installIds: string[], rootId: string, conflict: ConflictPolicy) =>
      run(async () => {
        if (installIds.length === 0) return;
        try {
          setNotice(copyNotice(await skillsClient.copyToRootBulk(installIds, rootId, conflict)));
        } finally {
          await refresh(true);
        }
      }),
    [run, refresh],
  );

  const installSkills = useCallback(
    async (source: unknown, selectedPaths: string[], rootIds: string[], conflict: ConflictPolicy = "skip") => {
      let outcomes: InstallOutcome[] = [];
      await run(async () => {
        try {
          outcomes = await skillsClient.install(source, selectedPaths, rootIds, conflict);
          setNotice(installNotice(outcomes));
        } finally {
          await refresh(true);
        }
      });
      return outcomes;
    },
    [run, refresh],
  );

  const diffInstalls = useCallback((aId: string, bId: string) => skillsClient.diffInstalls(aId, bId), []);

  const toggleSelected = useCallback((key: string, other?: string) => {
    setSelection((current) => {
      const next = new Set(current);
      if (other !== undefined && other !== key) {
        next.add(key);
        next.add(other);
      } else if (next.has(key)) next.delete(key);
      else next.add(key);
      return next;
    });
  }, []);
  const clearSelection = useCallback(() => setSelection(new Set()), []);
  const selectAll = useCallback((keys: readonly string[]) => setSelection((current) => new Set([...current, ...keys])), []);

  const loadSettings = useCallback(async () => {
    try {
      setSettings(normalizeSettings(await skillsClient.getSettings()));
    } catch (failure) {
      setError(errorText(failure));
    }
  }, []);

  const saveSettings = useCallback(
    async (next: SkillsSettings) => {
      const saved = normalizeSettings(await skillsClient.setSettings(next));
      setSettings(saved);
      await refresh(true);
      return saved;
    },
    [refresh],
  );

  const loadCatalog = useCallback(async (refreshCatalog = false) => {
    setCatalogLoading(true);
    setError(null);
    try {
      setCatalog(await skillsClient.catalog(refreshCatalog));
    } catch (failure) {
      setError(errorText(failure));
    } finally {
      setCatalogLoading(false);
    }
  }, []);

  const checkUpdates = useCallback(
    () =>
      run(async () => {
        setCheckingUpdates(true);
        try {
          const found = await skillsClient.checkUpdates();
          setUpdates(found);
          setNotice(updatesNotice(found));
        } finally {
          setCheckingUpdates(false);
          await refresh(true);
        }
      }),
    [run, refresh],
  );

  const updateSkill = useCallback(
    async (installId: string) => {
      let updated: SkillInstall | null = null;
      await run(async () => {
        const install = await skillsClient.update(installId);
        updated = install;
        setUpdates((list) => list.filter((u) => u.installId !== installId));
        setNotice(`Updated ${install.dirName}.`);
        await refresh(true);
      });
      return updated;
    },
    [run, refresh],
  );

  const updateAll = useCallback(
    () =>
      run(async () => {
        const results = await skillsClient.updateAll();
        const named = new Set(results.map((r) => r.installId));
        setUpdates((list) => list.filter((u) => !named.has(u.installId)));
        setNotice(updateAllNotice(results));
        await refresh(true);
      }),
    [run, refresh],
  );

  useEffect(() => {
    let stop: (() => void) | null = null;
    let ended = false;
    void loadSettings();
    void refresh(false);
    listen("skills-changed", () => void refresh(true))
      .then((unlisten) => {
        if (ended) unlisten();
        else stop = unlisten;
      })
      .catch((failure: unknown) => console.error("Cannot follow skill changes:", failure));
    return () => {
      ended = true;
      stop?.();
    };
  }, [loadSettings, refresh]);
  useEventsLost(["skills-changed"], () => void refresh(true));

  const value = useMemo<SkillsValue>(
    () => ({
      snapshot,
      skills: snapshot?.skills ?? [],
      roots: snapshot?.roots ?? [],
      rootDiagnostics: snapshot?.rootDiagnostics ?? [],
      loading,
      busy,
      error,
      notice,
      setNotice,
      refresh,
      run,
      setEnabled,
      setEnabledBulk,
      applyFix,
      createSkill,
      deleteSkills,
      duplicateSkill,
      copyToRoot,
      installSkills,
      diffInstalls,
      selection,
      anchor,
      setAnchor,
      toggleSelected,
      clearSelection,
      selectAll,
      settings,
      loadSettings,
      saveSettings,
      catalog,
      catalogLoading,
      loadCatalog,
      updates,
      checkingUpdates,
      checkUpdates,
      updateSkill,
      updateAll,
    }),
    [
      snapshot, loading, busy, error, notice, refresh, run, setEnabled, setEnabledBulk, applyFix, createSkill, deleteSkills,
      duplicateSkill, copyToRoot, installSkills, diffInstalls, selection, anchor, toggleSelected, clearSelection, selectAll,
      settings, loadSettings, saveSettings, catalog, catalogLoading, loadCatalog, updates, checkingUpdates, checkUpdates,
      updateSkill, updateAll,
    ],
  );
  return <SkillsContext.Provider value={value}>{children}</SkillsContext.Provider>;
}

export function useSkills(): SkillsValue {
  return useRequiredContext(SkillsContext, "useSkills", "SkillsProvider");
}

export function skillsWithIssues(skills: ReadonlyArray<{ worstDiagnostic?: string | null }>): number {
  return skills.filter((skill) => skill.worstDiagnostic === "error" || skill.worstDiagnostic === "warning").length;
}
