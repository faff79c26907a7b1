import DOMPurify from "dompurify";
import { useMemo, type ReactNode } from "react";
import { CopyIcon } from "@/icons";
import { clipboard } from "@/platform";
import { cx } from "./cx";
import { formatBytes, percentChange } from "./format";
import { Button } from "./forms";

// Markdown from skills, release notes and fetched pages is outside content: it is sanitised
// before it reaches the document, whatever produced it.
export function sanitizeHtml(html: string): string {
  return DOMPurify.sanitize(html, { USE_PROFILES: { html: true } });
}

export function HtmlContent({ html, compact = false, className }: { html: string; compact?: boolean; className?: string }) {
  const clean = useMemo(() => sanitizeHtml(html), [html]);
  return (
    <div
      className={cx("markdown-content", compact && "markdown-content--compact", className)}
      dangerouslySetInnerHTML={{ __html: clean }}
    />
  );
}

function textOf(node: ReactNode): string {
  if (node === null || node === undefined || typeof node === "boolean") return "";
  if (typeof node === "string" || typeof node === "number") return String(node);
  if (Array.isArray(node)) return node.map(textOf).join("");
  return "";
}

// The shell's small secondary button with the copy icon. A failure is only logged: the block gives
// no feedback of its own.
function CopyButton({ text }: { text: string }) {
  return (
    <Button
      size="small"
      variant="secondary"
      icon={CopyIcon}
      aria-label="Copy to clipboard"
      title="Copy to clipboard"
      className="px-[7px]"
      onClick={() => {
        clipboard.writeText(text).catch((error: unknown) => console.error("Failed to copy to clipboard:", error));
      }}
    />
  );
}

export function CodeBlock({ copyable = false, className, children }: { copyable?: boolean; className?: string; children?: ReactNode }) {
  return (
    <div className={cx("relative", className)}>
      <pre
        data-testid="code-block"
        className={cx(
          "edge overflow-x-auto whitespace-pre-wrap break-all rounded-md border-gray-400 bg-gray-100 p-[16px] font-mono text-[13px] dark:border-line dark:bg-sunken",
          copyable && "pr-[48px]",
        )}
      >
        {children}
      </pre>
      {copyable ? (
        <div className="absolute right-[8px] top-[8px]">
          <CopyButton text={textOf(children)} />
        </div>
      ) : null}
    </div>
  );
}

export function InlineCode({ copyable = false, className, children }: { copyable?: boolean; className?: string; children?: ReactNode }) {
  return (
    <span className="inline-flex items-center gap-2">
      <code className={cx("edge rounded-sm border-gray-300 bg-gray-100 px-2 py-1 font-mono text-sm text-cyan-600 dark:border-line dark:bg-raised dark:text-cyan-500", className)}>
        {children}
      </code>
      {copyable ? <CopyButton text={textOf(children)} /> : null}
    </span>
  );
}

const statColors = {
  blue: "text-blue-600 dark:text-blue-400",
  green: "text-green-600 dark:text-green-400",
  yellow: "text-yellow-600 dark:text-yellow-400",
  red: "text-red-600 dark:text-red-400",
  gray: "text-gray-600 dark:text-gray-400",
} as const;

// A figure in its own tile: the value large in its colour, the label small under it.
export function StatItem({ value, label, color = "blue", className }: { value: ReactNode; label: ReactNode; color?: keyof typeof statColors; className?: string }) {
  return (
    <div className={cx("edge flex flex-col items-center rounded-md border-gray-300 bg-gray-100 p-4 text-center dark:border-line dark:bg-sunken", className)} data-testid="stat-item">
      <div className={cx("mb-1 font-mono text-3xl font-bold", statColors[color])}>{value}</div>
      <div className="label-type text-[11px] text-gray-500 dark:text-ink-mute">{label}</div>
    </div>
  );
}

export function SizeDelta({ before, after }: { before: number; after: number }) {
  const change = percentChange(before, after);
  return (
    <div className="font-mono text-sm">
      {formatBytes(before)} →{" "}
      <span className={after < before ? "text-green-500" : "text-red-500"} data-testid="size-delta-after">
        {formatBytes(after)} ({change.toFixed(1)}%)
      </span>
    </div>
  );
}
