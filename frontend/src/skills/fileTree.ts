// The Files tab's tree, built from the flat file listing of an install.
import type { FileEntry } from "@/providers/skillsModel";

export interface TreeNode {
  relPath: string;
  name: string;
  isDir: boolean;
  entry?: FileEntry;
  children: TreeNode[];
}

function parentOf(relPath: string): string {
  const cut = relPath.lastIndexOf("/");
  return cut === -1 ? "" : relPath.slice(0, cut);
}

export function baseName(relPath: string): string {
  return relPath.slice(relPath.lastIndexOf("/") + 1);
}

export function buildTree(entries: readonly FileEntry[]): TreeNode[] {
  const root: TreeNode = { relPath: "", name: "", isDir: true, children: [] };
  const nodes = new Map<string, TreeNode>([["", root]]);
  const folder = (relPath: string): TreeNode => {
    const known = nodes.get(relPath);
    if (known) return known;
    const node: TreeNode = { relPath, name: baseName(relPath), isDir: true, children: [] };
    nodes.set(relPath, node);
    folder(parentOf(relPath)).children.push(node);
    return node;
  };
  for (const entry of [...entries].sort((a, b) => a.relPath.localeCompare(b.relPath))) {
    if (entry.isDir) {
      folder(entry.relPath).entry = entry;
    } else {
      folder(parentOf(entry.relPath)).children.push({ relPath: entry.relPath, name: baseName(entry.relPath), isDir: false, entry, children: [] });
    }
  }
  const sort = (node: TreeNode) => {
    node.children.sort((a, b) => (a.isDir === b.isDir ? a.name.localeCompare(b.name) : a.isDir ? -1 : 1));
    node.children.forEach(sort);
  };
  sort(root);
  return root.children;
}

/** The folder new items go to: the selected folder, a selected file's folder, else the top level. */
export function currentFolder(selected: string | null, entries: readonly FileEntry[]): string {
  if (selected === null) return "";
  const entry = entries.find((e) => e.relPath === selected);
  if (entry?.isDir) return selected;
  return parentOf(selected);
}

export function joinPath(folder: string, name: string): string {
  return folder ? `${folder}/${name}` : name;
}

export function renamedPath(from: string, newName: string): string {
  return joinPath(parentOf(from), newName);
}

export function canRenameOrDelete(selected: string | null, entries: readonly FileEntry[], readOnly: boolean): boolean {
  if (readOnly || selected === null || selected === "SKILL.md") return false;
  return !entries.find((e) => e.relPath === selected)?.isSymlink;
}
