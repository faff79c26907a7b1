import { useState, type CSSProperties, type HTMLAttributes, type ReactNode } from "react";
import { cx } from "./cx";

const maxWidths = {
  sm: "max-w-[42rem]",
  md: "max-w-[56rem]",
  lg: "max-w-[72rem]",
  xl: "max-w-[80rem]",
  "2xl": "max-w-[1400px]",
  full: "max-w-none",
} as const;

export type PageWidth = keyof typeof maxWidths;

export function PageContainer({
  maxWidth = "full",
  className,
  ...rest
}: HTMLAttributes<HTMLDivElement> & { maxWidth?: PageWidth }) {
  return <div className={cx("mx-auto w-full", maxWidths[maxWidth], className)} {...rest} />;
}

export function PageHeader({ title, description, className }: { title: ReactNode; description?: ReactNode; className?: string }) {
  return (
    <div className={cx("mb-8", className)}>
      <Heading level={1}>{title}</Heading>
      {description ? <p className="text-lg text-gray-600 dark:text-ink-dim">{description}</p> : null}
    </div>
  );
}

const headingSizes = [
  "text-[1.5rem] md:text-[28px] mb-4",
  "text-[1.25rem] md:text-[1.5rem] mb-3",
  "text-[1rem] md:text-[17px] mb-3",
  "text-[0.875rem] mb-2",
  "text-[0.75rem] mb-2",
  "text-[11px] mb-1",
];

export interface HeadingProps extends HTMLAttributes<HTMLHeadingElement> {
  level?: 1 | 2 | 3 | 4 | 5 | 6;
  variant?: "default" | "section-label";
  style?: CSSProperties;
}

export function Heading({ level = 2, variant = "default", className, ...rest }: HeadingProps) {
  const Tag = `h${level}` as const;
  const look =
    variant === "section-label"
      ? "label-type font-mono text-[10px] text-gray-500 dark:text-ink-mute"
      : cx("heading-type font-sans text-paper-ink dark:text-ink-hi", headingSizes[level - 1]);
  return <Tag className={cx(look, className)} {...rest} />;
}

const paddings = { none: "p-0", small: "p-3", medium: "p-6", large: "p-8" } as const;

export interface CardProps extends Omit<HTMLAttributes<HTMLDivElement>, "title"> {
  variant?: "default" | "outlined" | "elevated";
  padding?: keyof typeof paddings;
  title?: ReactNode;
  collapsible?: boolean;
  defaultCollapsed?: boolean;
  // Classes of the box that holds the children, for a card whose content fills a fixed height.
  bodyClassName?: string;
}

export function Card({
  variant = "default",
  padding = "medium",
  title,
  collapsible = false,
  defaultCollapsed = false,
  className,
  bodyClassName,
  children,
  ...rest
}: CardProps) {
  const [collapsed, setCollapsed] = useState(defaultCollapsed);
  const canCollapse = collapsible && title !== undefined;
  return (
    <div
      className={cx(
        "edge rounded-lg border-paper-ink bg-gray-50 dark:bg-gray-900",
        variant === "outlined" ? "dark:border-line-strong" : "dark:border-gray-700",
        variant === "elevated" && "shadow-press",
        paddings[padding],
        className,
      )}
      {...rest}
    >
      {canCollapse ? (
        <button
          type="button"
          className="flex w-full items-center justify-between text-left"
          aria-expanded={!collapsed}
          onClick={() => setCollapsed((value) => !value)}
        >
          <Heading level={3} className="mb-0">
            {title}
          </Heading>
          <span aria-hidden="true" className={cx("transition-transform", collapsed && "-rotate-90")}>
            ▼
          </span>
        </button>
      ) : title !== undefined ? (
        <Heading level={3}>{title}</Heading>
      ) : null}
      {canCollapse && collapsed ? null : <div className={cx(canCollapse && "mt-3", bodyClassName) || undefined}>{children}</div>}
    </div>
  );
}

const gaps = { sm: "gap-4", md: "gap-6", lg: "gap-8" } as const;
const columnClasses = {
  1: "grid-cols-1",
  2: "grid-cols-1 lg:grid-cols-2",
  3: "grid-cols-1 md:grid-cols-2 lg:grid-cols-3",
  4: "grid-cols-1 md:grid-cols-2 lg:grid-cols-4",
} as const;

export function GridLayout({
  columns = 2,
  gap = "md",
  className,
  ...rest
}: HTMLAttributes<HTMLDivElement> & { columns?: 1 | 2 | 3 | 4; gap?: keyof typeof gaps }) {
  return <div className={cx("grid", columnClasses[columns], gaps[gap], className)} {...rest} />;
}

export function AutoGrid({
  minWidth = "280px",
  gap = "md",
  className,
  style,
  ...rest
}: HTMLAttributes<HTMLDivElement> & { minWidth?: string; gap?: keyof typeof gaps }) {
  return (
    <div
      className={cx("grid", gaps[gap], className)}
      style={{ gridTemplateColumns: `repeat(auto-fit, minmax(${minWidth}, 1fr))`, ...style }}
      {...rest}
    />
  );
}
