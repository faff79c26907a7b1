import {
  forwardRef,
  useEffect,
  useState,
  type ButtonHTMLAttributes,
  type InputHTMLAttributes,
  type ReactNode,
  type SelectHTMLAttributes,
  type TextareaHTMLAttributes,
} from "react";
import { CheckIcon, SpinnerIcon, type Icon } from "@/icons";
import { cx, randomId } from "./cx";

// Keyboard focus is always drawn; pointer focus is not, so clicks stay quiet.
export const focusRing =
  "focus-visible:outline-2 focus-visible:outline-offset-2 focus-visible:outline-cyan-500";

const buttonVariants = {
  primary: "bg-accent text-on-accent",
  secondary: "edge border-cyan-600 dark:border-cyan-500 text-cyan-600 dark:text-cyan-500 bg-transparent hover:bg-cyan-500/10",
  danger: "bg-red-500 text-white",
  success: "bg-green-500 text-gray-950",
  warning: "bg-yellow-500 text-gray-950",
} as const;

const buttonSizes = {
  small: "text-[10px] px-[0.875rem] py-[7px] gap-1.5",
  medium: "text-[0.75rem] px-[1.25rem] py-[11px] gap-2",
  large: "text-[0.875rem] px-[1.75rem] py-[0.875rem] gap-2",
} as const;

const iconSizes = { small: 12, medium: 14, large: 16 } as const;

// A chevron that points down, drawn in the current text colour (the select's arrow, a section's
// open state). It is a control's mark, not one of the icon set's glyphs.
export function Chevron({ size = 12, className }: { size?: number; className?: string }) {
  return (
    <svg
      aria-hidden="true"
      data-chevron=""
      width={size}
      height={size}
      viewBox="0 0 24 24"
      fill="none"
      stroke="currentColor"
      strokeWidth={2.5}
      strokeLinecap="round"
      strokeLinejoin="round"
      className={className}
    >
      <path d="m6 9 6 6 6-6" />
    </svg>
  );
}

export interface ButtonProps extends ButtonHTMLAttributes<HTMLButtonElement> {
  variant?: keyof typeof buttonVariants;
  size?: keyof typeof buttonSizes;
  loading?: boolean;
  fullWidth?: boolean;
  icon?: ReactNode | Icon;
}

function renderIcon(icon: ButtonProps["icon"], size: number): ReactNode {
  if (typeof icon === "function") {
    const Glyph = icon as Icon;
    return <Glyph size={size} />;
  }
  return (icon as ReactNode) ?? null;
}

export const Button = forwardRef<HTMLButtonElement, ButtonProps>(function Button(
  { variant = "primary", size = "medium", loading = false, fullWidth = false, icon, disabled, className, children, type, ...rest },
  ref,
) {
  const filled = variant !== "secondary";
  const inactive = disabled || loading;
  return (
    <button
      ref={ref}
      type={type ?? "button"}
      disabled={inactive}
      className={cx(
        "btn-type inline-flex items-center justify-center rounded-md transition-[transform,box-shadow,background-color]",
        focusRing,
        buttonSizes[size],
        fullWidth && "w-full",
        // Disabled, a filled button turns dark grey without shadow or movement; a secondary one keeps
        // the disabled fill and text inside a dashed outline. Both are readable in every theme.
        inactive
          ? filled
            ? "bg-disabled-fill text-disabled-fill-ink cursor-not-allowed"
            : "bg-disabled text-disabled-ink outline-1 outline-dashed -outline-offset-1 outline-disabled-ink/60 cursor-not-allowed"
          : cx(
              buttonVariants[variant],
              filled && "shadow-press active:shadow-press-active active:translate-x-(--press-offset) active:translate-y-(--press-offset)",
            ),
        loading && "cursor-wait",
        className,
      )}
      {...rest}
    >
      {loading ? <SpinnerIcon size={iconSizes[size]} /> : renderIcon(icon, iconSizes[size])}
      {children}
    </button>
  );
});
Button.displayName = "Button";

export function Label({
  htmlFor,
  required = false,
  className,
  children,
}: {
  htmlFor?: string;
  required?: boolean;
  className?: string;
  children?: ReactNode;
}) {
  return (
    <label htmlFor={htmlFor} className={cx("label-type mb-1 block text-[11px] text-gray-600 dark:text-ink-dim", className)}>
      {children}
      {required ? <span className="ml-0.5 text-red-500">*</span> : null}
    </label>
  );
}

function useFieldId(prefix: string, id?: string): string {
  const [generated] = useState(() => randomId(prefix));
  return id ?? generated;
}

const fieldBase =
  "edge rounded-md border-gray-400 dark:border-line-strong bg-white dark:bg-sunken font-mono text-sm text-paper-ink dark:text-ink-hi placeholder:text-gray-400 dark:placeholder:text-ink-faint focus:border-cyan-500 focus:outline-none focus-visible:ring-2 focus-visible:ring-cyan-500/40";

function FieldMessage({ error, helperText }: { error?: ReactNode; helperText?: ReactNode }) {
  if (error) return <p className="mt-1 text-xs text-red-500">{error}</p>;
  if (helperText) return <p className="mt-1 text-xs text-gray-500 dark:text-ink-mute">{helperText}</p>;
  return null;
}

export interface InputProps extends InputHTMLAttributes<HTMLInputElement> {
  label?: ReactNode;
  error?: ReactNode;
  helperText?: ReactNode;
  fullWidth?: boolean;
  variant?: "default" | "filled" | "outlined";
  leftIcon?: ReactNode;
  rightIcon?: ReactNode;
  onRightIconClick?: () => void;
}

export const Input = forwardRef<HTMLInputElement, InputProps>(function Input(
  { label, error, helperText, fullWidth = false, variant = "default", leftIcon, rightIcon, onRightIconClick, id, className, ...rest },
  ref,
) {
  const fieldId = useFieldId("input-", id);
  return (
    <div className={cx(fullWidth && "w-full")}>
      {label ? <Label htmlFor={fieldId}>{label}</Label> : null}
      <div className={cx("relative", fullWidth ? "w-full" : "inline-block")}>
        {leftIcon ? (
          <span className="pointer-events-none absolute inset-y-0 left-3 flex items-center text-gray-500">{leftIcon}</span>
        ) : null}
        <input
          ref={ref}
          id={fieldId}
          aria-invalid={error ? true : undefined}
          className={cx(
            fieldBase,
            "px-3 py-2",
            variant === "filled" && "bg-gray-100 dark:bg-raised",
            variant === "outlined" && "bg-transparent dark:bg-transparent",
            !!error && "border-red-500 dark:border-red-500",
            leftIcon && "pl-9",
            rightIcon && "pr-9",
            fullWidth && "w-full",
            className,
          )}
          {...rest}
        />
        {rightIcon ? (
          <button
            type="button"
            tabIndex={onRightIconClick ? 0 : -1}
            disabled={!onRightIconClick}
            onClick={onRightIconClick}
            className={cx("absolute inset-y-0 right-2 flex items-center text-gray-500", !onRightIconClick && "pointer-events-none", focusRing)}
          >
            {rightIcon}
          </button>
        ) : null}
      </div>
      <FieldMessage error={error} helperText={helperText} />
    </div>
  );
});
Input.displayName = "Input";

export interface SelectProps extends Omit<SelectHTMLAttributes<HTMLSelectElement>, "size"> {
  label?: ReactNode;
  error?: ReactNode;
  helperText?: ReactNode;
  fullWidth?: boolean;
  wrapperClassName?: string;
  size?: "small" | "medium";
}

export const Select = forwardRef<HTMLSelectElement, SelectProps>(function Select(
  { label, error, helperText, fullWidth = false, wrapperClassName, size = "medium", id, className, children, ...rest },
  ref,
) {
  const fieldId = useFieldId("select-", id);
  return (
    <div className={cx(fullWidth && "w-full", wrapperClassName)}>
      {label ? <Label htmlFor={fieldId}>{label}</Label> : null}
      <div className={cx("relative", fullWidth ? "w-full" : "inline-block")}>
        <select
          ref={ref}
          id={fieldId}
          className={cx(
            fieldBase,
            "appearance-none pr-9",
            size === "small" ? "px-2 py-1 text-xs" : "px-3 py-2",
            !!error && "border-red-500 dark:border-red-500",
            fullWidth && "w-full",
            className,
          )}
          {...rest}
        >
          {children}
        </select>
        <Chevron className="pointer-events-none absolute right-3 top-1/2 -translate-y-1/2 text-gray-500" />
      </div>
      <FieldMessage error={error} helperText={helperText} />
    </div>
  );
});
Select.displayName = "Select";

export interface CheckboxProps extends Omit<InputHTMLAttributes<HTMLInputElement>, "type"> {
  label?: ReactNode;
}

export const Checkbox = forwardRef<HTMLInputElement, CheckboxProps>(function Checkbox(
  { label, title, id, className, disabled, ...rest },
  ref,
) {
  const fieldId = useFieldId("checkbox-", id);
  return (
    <label
      htmlFor={fieldId}
      title={title}
      className={cx("group inline-flex items-center gap-2 text-sm", disabled ? "cursor-not-allowed" : "cursor-pointer", className)}
    >
      <input ref={ref} id={fieldId} type="checkbox" disabled={disabled} className="peer sr-only" {...rest} />
      <span
        aria-hidden="true"
        className={cx(
          "edge flex h-4 w-4 shrink-0 items-center justify-center rounded-sm text-transparent peer-focus-visible:outline-2 peer-focus-visible:outline-offset-2 peer-focus-visible:outline-cyan-500",
          // Disabled, the box keeps full opacity in its own readable colours, dashed like a disabled button.
          disabled
            ? "border-dashed border-toggle-disabled-ink bg-toggle-disabled peer-checked:text-toggle-disabled-ink"
            : "border-gray-500 dark:border-line-strong peer-checked:border-cyan-500 peer-checked:bg-accent peer-checked:text-on-accent",
        )}
      >
        <CheckIcon size={12} />
      </span>
      {label ? <span className={disabled ? "text-toggle-disabled-label" : "text-paper-ink dark:text-ink"}>{label}</span> : null}
    </label>
  );
});
Checkbox.displayName = "Checkbox";

export interface SwitchProps {
  checked: boolean;
  onCheckedChange?: (checked: boolean) => void;
  disabled?: boolean;
  label?: ReactNode;
  description?: ReactNode;
  size?: "sm" | "md";
  checkedColor?: "cyan" | "amber";
  id?: string;
  name?: string;
  title?: string;
  className?: string;
}

export const Switch = forwardRef<HTMLButtonElement, SwitchProps>(function Switch(
  { checked, onCheckedChange, disabled = false, label, description, size = "md", checkedColor = "cyan", id, name, title, className },
  ref,
) {
  const switchId = useFieldId("switch-", id);
  const toggle = () => {
    if (!disabled) onCheckedChange?.(!checked);
  };
  const button = (
    <button
      ref={ref}
      id={switchId}
      type="button"
      role="switch"
      name={name}
      title={title}
      aria-checked={checked}
      aria-labelledby={label ? `${switchId}-label` : undefined}
      aria-describedby={description ? `${switchId}-description` : undefined}
      disabled={disabled}
      onClick={toggle}
      className={cx(
        "edge relative inline-flex shrink-0 items-center rounded-sm transition-colors",
        focusRing,
        size === "sm" ? "h-4 w-7" : "h-5 w-9",
        // Disabled, the track and thumb keep full opacity in their own readable colours and the thumb's
        // place alone tells on from off.
        disabled
          ? "cursor-not-allowed border-dashed border-toggle-disabled-ink bg-toggle-disabled"
          : cx(
              "border-gray-500 dark:border-line-strong",
              checked && (checkedColor === "amber" ? "bg-amber-500 border-amber-500" : "bg-accent border-cyan-500"),
            ),
      )}
    >
      <span
        aria-hidden="true"
        className={cx(
          "inline-block rounded-sm transition-transform",
          size === "sm" ? "ml-0.5 h-2.5 w-2.5" : "ml-0.5 h-3.5 w-3.5",
          checked && (size === "sm" ? "translate-x-[10px]" : "translate-x-[14px]"),
          disabled ? "bg-toggle-disabled-ink" : checked ? "bg-on-accent" : "bg-gray-600 dark:bg-ink",
        )}
      />
    </button>
  );
  if (!label && !description) return button;
  return (
    <div className={cx("flex items-start gap-3", className)}>
      {button}
      <div className="min-w-0">
        {label ? (
          <span
            id={`${switchId}-label`}
            onClick={toggle}
            className={cx("block text-sm", disabled ? "text-toggle-disabled-label" : "cursor-pointer text-paper-ink dark:text-ink")}
          >
            {label}
          </span>
        ) : null}
        {description ? (
          <span id={`${switchId}-description`} className="block font-mono text-xs text-gray-500 dark:text-ink-mute">
            {description}
          </span>
        ) : null}
      </div>
    </div>
  );
});
Switch.displayName = "Switch";

const textAreaSizes = { small: "p-2 text-xs", medium: "p-3 text-sm", large: "p-4 text-base" } as const;
const resizeClasses = { none: "resize-none", both: "resize", horizontal: "resize-x", vertical: "resize-y" } as const;

export interface TextAreaProps extends Omit<TextareaHTMLAttributes<HTMLTextAreaElement>, "size"> {
  resize?: keyof typeof resizeClasses;
  variant?: "default" | "code" | "minimal";
  size?: keyof typeof textAreaSizes;
}

export function TextArea({ rows = 4, resize = "vertical", variant = "default", size = "medium", readOnly, className, ...rest }: TextAreaProps) {
  return (
    <textarea
      rows={rows}
      readOnly={readOnly}
      className={cx(
        fieldBase,
        "w-full",
        textAreaSizes[size],
        resizeClasses[resize],
        variant === "code" && "leading-relaxed",
        (variant === "minimal" || readOnly) && "bg-gray-100 dark:bg-raised",
        className,
      )}
      {...rest}
    />
  );
}

export interface NumberCommitInputProps extends Omit<InputProps, "value" | "onChange" | "type"> {
  value: number;
  // Receives the typed text and answers the value to show, normally the normalised one.
  onCommit: (text: string) => number;
}

export function NumberCommitInput({ value, onCommit, onBlur, onKeyDown, ...rest }: NumberCommitInputProps) {
  const [text, setText] = useState(String(value));
  useEffect(() => setText(String(value)), [value]);
  const commit = () => setText(String(onCommit(text)));
  return (
    <Input
      type="number"
      value={text}
      onChange={(event) => setText(event.target.value)}
      onBlur={(event) => {
        commit();
        onBlur?.(event);
      }}
      onKeyDown={(event) => {
        if (event.key === "Enter") commit();
        onKeyDown?.(event);
      }}
      {...rest}
    />
  );
}
