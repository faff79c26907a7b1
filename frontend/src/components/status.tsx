import type { HTMLAttributes, ReactNode } from "react";
import { cx } from "./cx";

const badgeVariants = {
  success: "bg-badge-ok text-badge-ok-ink",
  warning: "bg-badge-warn text-badge-warn-ink",
  error: "bg-badge-fail text-badge-fail-ink",
  info: "bg-badge-info text-badge-info-ink",
  // Outlined, without a fill (the filled variants carry theirs).
  neutral: "border border-badge-outline bg-transparent text-badge-outline",
} as const;
const badgeSizes = { sm: "text-[9px] px-1.5 py-0.5", md: "text-[10px] px-2 py-0.5", lg: "text-[11px] px-2.5 py-1" } as const;

export function Badge({
  variant = "neutral",
  size = "md",
  className,
  ...rest
}: HTMLAttributes<HTMLSpanElement> & { variant?: keyof typeof badgeVariants; size?: keyof typeof badgeSizes }) {
  return (
    <span
      className={cx("inline-flex items-center rounded-sm font-mono font-bold uppercase", badgeVariants[variant], badgeSizes[size], className)}
      {...rest}
    />
  );
}

// Tags have a tinted border and background of their tone; the tint is opaque (see tokens.css), so
// their text is as readable over a card or a table row as over the page.
const tagTones = {
  accent: "border-tag-accent-ink/50 bg-tag-accent text-tag-accent-ink",
  info: "border-tag-info-ink/50 bg-tag-info text-tag-info-ink",
  neutral: "border-tag-neutral-ink/50 bg-tag-neutral text-tag-neutral-ink",
  danger: "border-tag-danger-ink/50 bg-tag-danger text-tag-danger-ink",
  success: "border-tag-success-ink/50 bg-tag-success text-tag-success-ink",
} as const;

export function Tag({
  tone = "neutral",
  title,
  icon,
  className,
  children,
}: {
  tone?: keyof typeof tagTones;
  title?: string;
  icon?: ReactNode;
  className?: string;
  children?: ReactNode;
}) {
  return (
    <span
      title={title}
      className={cx(
        "inline-flex items-center gap-1 rounded-sm border px-1.5 py-0.5 font-mono text-[9px] uppercase tracking-[1.5px]",
        tagTones[tone],
        className,
      )}
    >
      {icon}
      {children}
    </span>
  );
}

export function NetworkTag({ className }: { className?: string }) {
  return (
    <Tag tone="accent" className={className} title="This action contacts GitHub; everything else works offline.">
      Uses network
    </Tag>
  );
}

export function ErrorBox({ className, ...rest }: HTMLAttributes<HTMLDivElement>) {
  return (
    <div
      role="alert"
      className={cx("edge mt-4 rounded-md border-red-500 bg-red-500/10 p-3 text-sm font-bold text-red-500", className)}
      {...rest}
    />
  );
}

export function Kbd({ className, ...rest }: HTMLAttributes<HTMLElement>) {
  return (
    <kbd
      className={cx(
        "inline-flex min-w-[1.5em] items-center justify-center rounded-sm border border-gray-400 px-1.5 py-0.5 font-mono text-[11px] text-gray-600 dark:border-line-strong dark:text-ink-dim",
        className,
      )}
      {...rest}
    />
  );
}
