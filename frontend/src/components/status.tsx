import type { HTMLAttributes, ReactNode } from "react";
import { cx } from "./cx";

const badgeVariants = {
  success: "bg-badge-ok text-badge-ok-ink",
  warning: "bg-badge-warn text-badge-warn-ink",
  error: "bg-badge-fail text-badge-fail-ink",
  info: "bg-badge-info text-badge-info-ink",
  neutral: "bg-badge text-badge-ink",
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

const tagTones = {
  accent: "border-cyan-500/60 bg-cyan-500/10 text-cyan-600 dark:text-cyan-500",
  info: "border-blue-500/60 bg-blue-500/10 text-blue-500",
  neutral: "border-gray-500/60 bg-gray-500/10 text-gray-600 dark:text-ink-dim",
  danger: "border-red-500/60 bg-red-500/10 text-red-500",
  success: "border-green-500/60 bg-green-500/10 text-green-500",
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
