// How attached files are written into an agent's prompt: each path quoted for the shell syntax of
// the machine, passed through the session's template, and the pieces joined into one typed text.
import type { AgentTool, SessionView } from "@/providers/workspace";
import { defaultAttachmentTemplate } from "../agents/display";

export type PathPlatform = "windows" | "unix";

export const DEFAULT_TEMPLATE = "{path}";

/** Windows syntax only for a Windows browser; a macOS user agent mentions "Darwin", which contains "win". */
export function pathPlatform(platform: string, userAgent: string): PathPlatform {
  const text = `${platform} ${userAgent}`.toLowerCase();
  return text.includes("win") && !text.includes("darwin") ? "windows" : "unix";
}

export function browserPathPlatform(): PathPlatform {
  return pathPlatform(navigator.platform ?? "", navigator.userAgent ?? "");
}

const PLAIN_UNIX_PATH = /^[A-Za-z0-9_\-./~]+$/;

/** The form of "{path}": left bare when the shell reads it as it is, else quoted. */
export function quotePath(path: string, platform: PathPlatform): string {
  if (platform === "windows") return `"${path}"`;
  // A leading "~" would be expanded to a home folder, so such a path is always quoted.
  if (PLAIN_UNIX_PATH.test(path) && !path.startsWith("~")) return path;
  return `'${path.replaceAll("'", "'\\''")}'`;
}

/** The form of "{escapedPath}": for prompts that take a path after a marker such as "@", where quotes would stay literal. */
export function escapePath(path: string, platform: PathPlatform): string {
  if (platform === "windows") return `"${path}"`;
  return path.replace(/[\s'"\\]/g, (ch) => "\\" + ch);
}

const PLACEHOLDER = /\{(path|escapedPath|rawPath)\}/g;

/**
 * One path through a template. The placeholders are replaced in a single pass, so a path that
 * itself contains a placeholder's text is typed as it is and never expanded a second time.
 */
export function applyTemplate(template: string, path: string, platform: PathPlatform): string {
  const trimmed = template.trim() || DEFAULT_TEMPLATE;
  if (!/\{(path|escapedPath|rawPath)\}/.test(trimmed)) return trimmed + quotePath(path, platform);
  return trimmed.replace(PLACEHOLDER, (_, name: string) =>
    name === "path" ? quotePath(path, platform) : name === "escapedPath" ? escapePath(path, platform) : path,
  );
}

/** The text typed for a list of paths: each through the template, one space between and after; nothing for none. */
export function attachmentText(paths: readonly string[], template: string, platform: PathPlatform): string {
  const pieces = paths.filter((path) => path !== "").map((path) => applyTemplate(template, path, platform));
  return pieces.length === 0 ? "" : pieces.join(" ") + " ";
}

/** A terminal takes plain paths; an agent takes its tool's template, or the tool's built-in default. */
export function sessionTemplate(session: Pick<SessionView, "kind" | "agentToolId">, tools: readonly AgentTool[]): string {
  if (session.kind !== "agent") return DEFAULT_TEMPLATE;
  const id = session.agentToolId ?? "";
  // A tool removed since the session was made still has its id, and so its built-in default.
  const own = tools.find((tool) => tool.id === id)?.attachmentTemplate?.trim() ?? "";
  return own !== "" ? own : defaultAttachmentTemplate(id);
}
