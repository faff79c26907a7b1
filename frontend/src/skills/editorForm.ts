// The SKILL.md editor's form over the frontmatter, and the key-by-key changes a save sends: only the
// keys the user changed, in a fixed order, so that the core rewrites nothing else of the file.
import type { FrontmatterChange, SkillFrontmatter } from "@/providers/skillsModel";

export interface MetadataRow {
  key: string;
  value: string;
}

export interface EditorForm {
  name: string;
  description: string;
  license: string;
  compatibility: string;
  allowedTools: string;
  metadata: MetadataRow[];
  whenToUse: string;
  argumentHint: string;
  disableModelInvocation: boolean;
  userInvocable: boolean;
  model: string;
  effort: string;
  context: string;
  agent: string;
  paths: string;
}

export const EFFORTS = ["low", "medium", "high", "xhigh", "max"] as const;
export const CONTEXTS = ["inherit", "fork"] as const;

// The Claude keys the form edits itself; every other Claude-only key is listed under "Other keys".
const FORM_CLAUDE_KEYS = [
  "when_to_use",
  "argument-hint",
  "disable-model-invocation",
  "user-invocable",
  "model",
  "effort",
  "context",
  "agent",
  "paths",
];

function valueText(value: unknown): string {
  if (value === undefined || value === null) return "";
  if (typeof value === "string") return value;
  if (typeof value === "object") return JSON.stringify(value);
  return String(value);
}

export function formFromFrontmatter(fm: SkillFrontmatter): EditorForm {
  const claude = fm.claude ?? {};
  const pathsValue = claude["paths"];
  const effort = typeof claude["effort"] === "string" ? (claude["effort"] as string) : "";
  const context = typeof claude["context"] === "string" ? (claude["context"] as string) : "";
  return {
    name: fm.name ?? "",
    description: fm.description ?? "",
    license: fm.license ?? "",
    compatibility: fm.compatibility ?? "",
    allowedTools: (fm.allowedTools ?? []).join(", "),
    metadata: Object.entries(fm.metadata ?? {}).map(([key, value]) => ({ key, value: valueText(value) })),
    whenToUse: valueText(claude["when_to_use"]),
    argumentHint: valueText(claude["argument-hint"]),
    disableModelInvocation: typeof claude["disable-model-invocation"] === "boolean" ? (claude["disable-model-invocation"] as boolean) : false,
    userInvocable: typeof claude["user-invocable"] === "boolean" ? (claude["user-invocable"] as boolean) : true,
    model: valueText(claude["model"]),
    effort: (EFFORTS as readonly string[]).includes(effort) ? effort : "",
    context: (CONTEXTS as readonly string[]).includes(context) ? context : "",
    agent: valueText(claude["agent"]),
    paths: Array.isArray(pathsValue) ? pathsValue.map(valueText).join("\n") : typeof pathsValue === "string" ? pathsValue : "",
  };
}

/** The Claude-only keys the form does not handle, then the unknown keys. */
export function otherKeys(fm: SkillFrontmatter): Array<{ key: string; value: unknown }> {
  const claude = Object.entries(fm.claude ?? {}).filter(([key]) => !FORM_CLAUDE_KEYS.includes(key));
  return [...claude, ...Object.entries(fm.unknown ?? {})].map(([key, value]) => ({ key, value }));
}

function splitList(text: string): string[] {
  return text
    .split(/[,\n\r]/)
    .map((piece) => piece.trim())
    .filter((piece) => piece !== "");
}

// The rows by key, the later of two rows with one key winning. A map, not an object: a key such as
// "__proto__" or "constructor" is a key like any other, not a part of the object's prototype chain.
function metadataMap(rows: readonly MetadataRow[]): Map<string, string> {
  const out = new Map<string, string>();
  for (const row of rows) {
    const key = row.key.trim();
    if (key) out.set(key, row.value);
  }
  return out;
}

function sameMetadata(a: ReadonlyMap<string, string>, b: ReadonlyMap<string, string>): boolean {
  return a.size === b.size && [...a].every(([key, value]) => b.has(key) && b.get(key) === value);
}

type TextField = "name" | "description" | "license" | "compatibility" | "whenToUse" | "argumentHint" | "model" | "effort" | "context" | "agent";

// The full order of keys a save sends.
const ORDER: Array<
  | { key: string; kind: "text"; field: TextField }
  | { key: string; kind: "list"; field: "allowedTools" | "paths" }
  | { key: string; kind: "metadata" }
  | { key: string; kind: "bool"; field: "disableModelInvocation" | "userInvocable" }
> = [
  { key: "name", kind: "text", field: "name" },
  { key: "description", kind: "text", field: "description" },
  { key: "license", kind: "text", field: "license" },
  { key: "compatibility", kind: "text", field: "compatibility" },
  { key: "allowed-tools", kind: "list", field: "allowedTools" },
  { key: "metadata", kind: "metadata" },
  { key: "when_to_use", kind: "text", field: "whenToUse" },
  { key: "argument-hint", kind: "text", field: "argumentHint" },
  { key: "disable-model-invocation", kind: "bool", field: "disableModelInvocation" },
  { key: "user-invocable", kind: "bool", field: "userInvocable" },
  { key: "model", kind: "text", field: "model" },
  { key: "effort", kind: "text", field: "effort" },
  { key: "context", kind: "text", field: "context" },
  { key: "agent", kind: "text", field: "agent" },
  { key: "paths", kind: "list", field: "paths" },
];

export function formChanges(initial: EditorForm, current: EditorForm): FrontmatterChange[] {
  const changes: FrontmatterChange[] = [];
  for (const entry of ORDER) {
    if (entry.kind === "text") {
      const before = initial[entry.field].trim();
      const after = current[entry.field].trim();
      if (before === after) continue;
      changes.push(after === "" ? { op: "remove", key: entry.key } : { op: "set", key: entry.key, value: after });
    } else if (entry.kind === "list") {
      const before = splitList(initial[entry.field]);
      const after = splitList(current[entry.field]);
      if (before.length === after.length && before.every((item, i) => item === after[i])) continue;
      changes.push(after.length === 0 ? { op: "remove", key: entry.key } : { op: "set", key: entry.key, value: after });
    } else if (entry.kind === "metadata") {
      const before = metadataMap(initial.metadata);
      const after = metadataMap(current.metadata);
      if (sameMetadata(before, after)) continue;
      // Object.fromEntries defines each key as the object's own property, "__proto__" included.
      changes.push(after.size === 0 ? { op: "remove", key: "metadata" } : { op: "set", key: "metadata", value: Object.fromEntries(after) });
    } else if (initial[entry.field] !== current[entry.field]) {
      changes.push({ op: "set", key: entry.key, value: current[entry.field] });
    }
  }
  return changes;
}

/** The changes of a save: the form's, then a removal of each other key the user removed. */
export function saveChanges(initial: EditorForm, current: EditorForm, removed: Iterable<string>): FrontmatterChange[] {
  const changes = formChanges(initial, current);
  for (const key of removed) if (!changes.some((c) => c.key === key)) changes.push({ op: "remove", key });
  return changes;
}

// Lengths in characters (code points), as the lint counts them: an emoji is one, not two.
const characters = (text: string) => Array.from(text).length;

export function descriptionCounter(form: EditorForm): { text: string; over: boolean } {
  const d = characters(form.description);
  const c = d + characters(form.whenToUse);
  return { text: `${d}/1024 · with when_to_use ${c}/1536`, over: d > 1024 || c > 1536 };
}
