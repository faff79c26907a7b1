import { useCallback, useEffect, useState, type ReactNode } from "react";
import { Button, ErrorBox, Input, TextArea, cx } from "@/components";
import { dialog } from "@/platform";
import { skillsClient, useSkills } from "@/providers/skills";
import { errorKind, errorText, sizeText, type FileEntry, type FileStamp, type SkillInstall } from "@/providers/skillsModel";
import { ConflictBanner } from "./EditTab";
import { baseName, buildTree, canRenameOrDelete, currentFolder, joinPath, renamedPath, type TreeNode } from "./fileTree";

export const FILE_MANAGER = "File Manager";

// One inline name field with its two buttons: Enter confirms, Escape cancels.
function InlineName(props: {
  label: string;
  placeholder?: string;
  value: string;
  onChange: (value: string) => void;
  confirm: string;
  onConfirm: () => void;
  onCancel: () => void;
}) {
  return (
    <span className="flex gap-2">
      <Input
        autoFocus
        aria-label={props.label}
        placeholder={props.placeholder}
        value={props.value}
        onChange={(e) => props.onChange(e.target.value)}
        onKeyDown={(e) => {
          if (e.key === "Enter") props.onConfirm();
          if (e.key === "Escape") props.onCancel();
        }}
      />
      <Button size="small" onClick={props.onConfirm}>
        {props.confirm}
      </Button>
      <Button size="small" variant="secondary" onClick={props.onCancel}>
        Cancel
      </Button>
    </span>
  );
}

interface OpenFile {
  relPath: string;
  content: string;
  stamp: FileStamp;
}

export function FilesTab({ install, readOnly, banner }: { install: SkillInstall; readOnly: boolean; banner: ReactNode }) {
  const { setNotice, refresh } = useSkills();
  const [entries, setEntries] = useState<FileEntry[] | null>(null);
  const [listError, setListError] = useState<string | null>(null);
  const [selected, setSelected] = useState<string | null>(null);
  const [expanded, setExpanded] = useState<ReadonlySet<string>>(new Set());
  const [open, setOpen] = useState<OpenFile | null>(null);
  const [text, setText] = useState("");
  const [fileLoading, setFileLoading] = useState(false);
  const [readError, setReadError] = useState<string | null>(null);
  const [saving, setSaving] = useState(false);
  const [conflict, setConflict] = useState(false);
  const [pending, setPending] = useState<{ isDir: boolean; folder: string } | null>(null);
  const [newName, setNewName] = useState("");
  const [renaming, setRenaming] = useState<string | null>(null);
  const [opError, setOpError] = useState<string | null>(null);

  const reloadList = useCallback(async () => {
    try {
      setEntries(await skillsClient.listFiles(install.id));
      setListError(null);
    } catch (failure) {
      setListError(errorText(failure));
    }
  }, [install.id]);

  useEffect(() => {
    setSelected(null);
    setOpen(null);
    setEntries(null);
    void reloadList();
  }, [reloadList]);

  const loadFile = async (relPath: string) => {
    setFileLoading(true);
    setReadError(null);
    setConflict(false);
    setOpen(null);
    try {
      const file = await skillsClient.readFile(install.id, relPath);
      setOpen({ relPath, content: file.content, stamp: file.stamp });
      setText(file.content);
    } catch (failure) {
      setReadError(errorText(failure));
    } finally {
      setFileLoading(false);
    }
  };

  const afterChange = async (notice: string) => {
    await reloadList();
    await refresh(true);
    setNotice(notice);
  };

  const choose = (node: TreeNode) => {
    setOpError(null);
    setRenaming(null);
    setPending(null);
    setSelected(node.relPath);
    if (node.isDir) {
      setExpanded((cur) => {
        const next = new Set(cur);
        if (next.has(node.relPath)) next.delete(node.relPath);
        else next.add(node.relPath);
        return next;
      });
      setOpen(null);
      setReadError(null);
    } else if (node.entry?.isText) {
      void loadFile(node.relPath);
    } else {
      setOpen(null);
      setReadError(null);
    }
  };

  const write = async (stamp: FileStamp) => {
    if (!open) return;
    const next = await skillsClient.writeFile(install.id, open.relPath, text, stamp);
    setOpen({ ...open, content: text, stamp: next });
    setConflict(false);
    setNotice("Saved");
    await refresh(true);
  };

  const save = async () => {
    if (!open || saving) return;
    setSaving(true);
    setReadError(null);
    try {
      await write(open.stamp);
    } catch (failure) {
      if (errorKind(failure) === "changed-on-disk") setConflict(true);
      else setReadError(errorText(failure));
    } finally {
      setSaving(false);
    }
  };

  const overwrite = async () => {
    if (!open) return;
    setSaving(true);
    try {
      const current = await skillsClient.readFile(install.id, open.relPath);
      await write(current.stamp);
    } catch (failure) {
      setReadError(errorText(failure));
    } finally {
      setSaving(false);
    }
  };

  const create = async () => {
    if (!pending) return;
    const name = newName.trim();
    if (!name) return;
    try {
      await skillsClient.createFile(install.id, joinPath(pending.folder, name), pending.isDir);
      const isDir = pending.isDir;
      setPending(null);
      setNewName("");
      await afterChange(isDir ? "Folder created" : "File created");
    } catch (failure) {
      setOpError(errorText(failure));
    }
  };

  const rename = async () => {
    if (selected === null || renaming === null) return;
    const name = renaming.trim();
    if (!name) return;
    const to = renamedPath(selected, name);
    try {
      await skillsClient.renameFile(install.id, selected, to);
      setRenaming(null);
      setSelected(to);
      const wasOpen = open?.relPath === selected;
      await afterChange("Renamed");
      if (wasOpen) await loadFile(to);
    } catch (failure) {
      setOpError(errorText(failure));
    }
  };

  const remove = async () => {
    if (selected === null) return;
    const answer = await dialog.message(`Delete "${baseName(selected)}"?`, { title: "Delete file", kind: "warning", buttons: "OkCancel" });
    if (answer !== "Ok") return;
    try {
      await skillsClient.deleteFile(install.id, selected);
      if (open?.relPath === selected) setOpen(null);
      setSelected(null);
      await afterChange("Deleted");
    } catch (failure) {
      setOpError(errorText(failure));
    }
  };

  if (listError) return <ErrorBox>{listError}</ErrorBox>;
  if (entries === null) return <p className="text-sm">Loading…</p>;

  const tree = buildTree(entries);
  const selectedEntry = entries.find((e) => e.relPath === selected);
  const operable = canRenameOrDelete(selected, entries, readOnly);
  const folder = currentFolder(selected, entries);

  const row = (node: TreeNode, depth: number): ReactNode => (
    <li key={node.relPath}>
      <button
        type="button"
        data-testid="file-row"
        data-path={node.relPath}
        disabled={node.entry?.isSymlink}
        onClick={() => choose(node)}
        style={{ paddingLeft: depth * 16 + 8 }}
        className={cx(
          "flex w-full items-center justify-between gap-2 py-0.5 pr-2 text-left font-mono text-xs",
          selected === node.relPath && "bg-cyan-500/15",
          node.entry?.isSymlink && "text-gray-400",
        )}
      >
        <span>
          {node.isDir ? (expanded.has(node.relPath) ? "▼ " : "▶ ") : ""}
          {node.name}
          {node.entry?.isSymlink ? " (symlink)" : ""}
        </span>
        {!node.isDir && node.entry ? <span className="text-gray-500">{sizeText(node.entry.bytes)}</span> : null}
      </button>
      {node.isDir && expanded.has(node.relPath) && node.children.length > 0 ? <ul>{node.children.map((c) => row(c, depth + 1))}</ul> : null}
    </li>
  );

  return (
    <div className="flex flex-col gap-3" data-testid="files-tab">
      {readOnly ? banner : null}
      <div className="flex flex-wrap gap-2">
        <Button size="small" variant="secondary" disabled={readOnly} onClick={() => { setPending({ isDir: false, folder }); setNewName(""); setRenaming(null); }}>
          New file
        </Button>
        <Button size="small" variant="secondary" disabled={readOnly} onClick={() => { setPending({ isDir: true, folder }); setNewName(""); setRenaming(null); }}>
          New folder
        </Button>
        <Button size="small" variant="secondary" disabled={!operable} onClick={() => { setRenaming(baseName(selected!)); setPending(null); }}>
          Rename
        </Button>
        <Button size="small" variant="danger" disabled={!operable} onClick={() => void remove()}>
          Delete
        </Button>
      </div>
      {pending ? (
        <InlineName
          label={pending.isDir ? "New folder name" : "New file name"}
          placeholder={pending.isDir ? "folder-name" : "file-name.md"}
          value={newName}
          onChange={setNewName}
          confirm="Create"
          onConfirm={() => void create()}
          onCancel={() => setPending(null)}
        />
      ) : null}
      {renaming !== null ? (
        <InlineName label="New name" value={renaming} onChange={setRenaming} confirm="Save" onConfirm={() => void rename()} onCancel={() => setRenaming(null)} />
      ) : null}
      {opError ? <ErrorBox className="mt-0">{opError}</ErrorBox> : null}
      <div className="grid grid-cols-[16rem_1fr] gap-3">
        <div className="edge rounded-md border-line py-1">
          {tree.length === 0 ? <p className="px-2 text-sm">Empty.</p> : <ul>{tree.map((n) => row(n, 0))}</ul>}
        </div>
        <div className="flex flex-col gap-2">
          {selected === null ? (
            <p className="text-sm text-gray-500">Select a file to view or edit it.</p>
          ) : selectedEntry?.isDir ? (
            <p className="font-mono text-sm">
              {baseName(selected)}/ — {entries.filter((e) => e.relPath.startsWith(selected + "/") && !e.relPath.slice(selected.length + 1).includes("/")).length} items
            </p>
          ) : selectedEntry && !selectedEntry.isText ? (
            <div className="flex flex-col gap-2">
              <p className="text-sm">Binary file · {sizeText(selectedEntry.bytes)}</p>
              <Button size="small" variant="secondary" onClick={() => void skillsClient.reveal(install.id).catch((f: unknown) => setOpError(errorText(f)))}>
                Reveal in {FILE_MANAGER}
              </Button>
            </div>
          ) : fileLoading ? (
            <p className="text-sm">Loading…</p>
          ) : readError && !open ? (
            <ErrorBox className="mt-0">{readError}</ErrorBox>
          ) : open ? (
            <>
              {conflict ? (
                <ConflictBanner text={`${baseName(open.relPath)} changed on disk since you opened it.`} onReload={() => void loadFile(open.relPath)} onOverwrite={() => void overwrite()} />
              ) : null}
              {readError ? <ErrorBox className="mt-0">{readError}</ErrorBox> : null}
              <div className="flex items-center justify-between">
                <span className="font-mono text-xs">{open.relPath}</span>
                <Button size="small" disabled={readOnly || saving || text === open.content} onClick={() => void save()}>
                  {saving ? "Saving…" : "Save"}
                </Button>
              </div>
              <TextArea aria-label={`Edit ${open.relPath}`} variant="code" rows={16} disabled={readOnly} value={text} onChange={(e) => setText(e.target.value)} />
            </>
          ) : null}
        </div>
      </div>
    </div>
  );
}
