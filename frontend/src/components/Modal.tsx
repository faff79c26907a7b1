import { useId, useLayoutEffect, useRef, type ReactNode, type RefObject } from "react";
import { createPortal } from "react-dom";
import { cx } from "./cx";
import { useDialogLayer } from "./dialogStack";
import { focusRing } from "./forms";
import { keyName } from "./keys";

const CANDIDATES = "a[href], button, textarea, input, select, [tabindex]";

// Whether the engine would give `element` the focus: a control that is drawn, not disabled, not
// inert and reachable by Tab. A hidden control (a form's hidden submit button) is a candidate all
// the same; counted, it took a turn of the ring and the focus stayed where it was.
function takesFocus(element: HTMLElement, root: HTMLElement): boolean {
  if (element.tabIndex < 0 || element.matches(":disabled") || element.closest("[inert]")) return false;
  for (let node: HTMLElement | null = element; node && node !== root.parentElement; node = node.parentElement) {
    if (node.hidden || getComputedStyle(node).display === "none") return false;
  }
  if (getComputedStyle(element).visibility !== "visible") return false;
  // (Where the engine has it: also what lies in a closed <details> or under content-visibility.)
  return element.checkVisibility?.({ visibilityProperty: true }) ?? true;
}

/** The controls inside `root` that Tab moves through, in document order. */
export function focusableWithin(root: HTMLElement): HTMLElement[] {
  return Array.from(root.querySelectorAll<HTMLElement>(CANDIDATES)).filter((element) => takesFocus(element, root));
}

/** Keeps Tab and Shift+Tab inside `root`: from the last element (or from outside) to the first,
 * Shift+Tab from the first to the last; with nothing to focus, `root` itself keeps the focus. */
export function trapTab(event: KeyboardEvent, root: HTMLElement): void {
  if (keyName(event) !== "Tab") return;
  const items = focusableWithin(root);
  event.preventDefault();
  event.stopPropagation();
  if (items.length === 0) {
    root.focus();
    return;
  }
  const index = items.indexOf(document.activeElement as HTMLElement);
  const next = event.shiftKey
    ? index <= 0 ? items[items.length - 1] : items[index - 1]
    : index === -1 || index === items.length - 1 ? items[0] : items[index + 1];
  next.focus();
}

const sizes = { sm: "max-w-[24rem]", md: "max-w-[28rem]", lg: "max-w-[42rem]", xl: "max-w-[56rem]" } as const;

export interface ModalProps {
  open: boolean;
  onClose: () => void;
  title?: ReactNode;
  description?: ReactNode;
  footer?: ReactNode;
  size?: keyof typeof sizes;
  closeOnBackdrop?: boolean;
  closeOnEscape?: boolean;
  initialFocusRef?: RefObject<HTMLElement | null>;
  // "dialog": the dialog itself takes the focus, so no control is pressed by a stray Enter or Space.
  initialFocus?: "first" | "dialog";
  // A key while this dialog is in front, before its own Escape and Tab (a listener on the window or
  // the document does not hear keys while a dialog is shown; see dialogStack.ts).
  onKey?: (event: KeyboardEvent) => void;
  className?: string;
  children?: ReactNode;
}

export function Modal(props: ModalProps) {
  if (!props.open) return null;
  return createPortal(<OpenModal {...props} />, document.body);
}

function OpenModal({
  onClose,
  title,
  description,
  footer,
  size = "md",
  closeOnBackdrop = true,
  closeOnEscape = true,
  initialFocusRef,
  initialFocus = "first",
  onKey,
  className,
  children,
}: ModalProps) {
  const dialogRef = useRef<HTMLDivElement>(null);
  const titleId = useId();
  const descriptionId = useId();

  // Keys reach it only while it is the dialog in front (see dialogStack.ts).
  const zIndex = useDialogLayer(true, {
    root: () => dialogRef.current,
    restoreFocus: true,
    onKey: (event) => {
      onKey?.(event);
      if (event.key === "Escape") {
        if (!closeOnEscape) return;
        event.preventDefault();
        event.stopPropagation();
        onClose();
        return;
      }
      if (dialogRef.current) trapTab(event, dialogRef.current);
    },
  });

  // After the layer opened (a layout effect of the hook above), so the stack remembers the focus
  // from before the dialog.
  useLayoutEffect(() => {
    const dialog = dialogRef.current!;
    (initialFocusRef?.current ?? (initialFocus === "dialog" ? dialog : focusableWithin(dialog)[0]) ?? dialog).focus();
  }, [initialFocusRef, initialFocus]);

  return (
    <div
      className="fixed inset-0 flex items-center justify-center bg-black/50 p-4"
      style={{ zIndex }}
      data-testid="modal-overlay"
      onClick={() => {
        if (closeOnBackdrop) onClose();
      }}
    >
      <div
        ref={dialogRef}
        role="dialog"
        aria-modal="true"
        aria-labelledby={title ? titleId : undefined}
        aria-describedby={description ? descriptionId : undefined}
        tabIndex={-1}
        onClick={(event) => event.stopPropagation()}
        className={cx(
          "edge flex max-h-[90vh] w-full flex-col rounded-lg border-paper-ink bg-gray-50 text-paper-ink shadow-pop outline-none dark:border-line-strong dark:bg-surface dark:text-ink",
          sizes[size],
          className,
        )}
      >
        <div className="flex items-start justify-between gap-4 p-5 pb-3">
          <div className="min-w-0">
            {title ? (
              <h2 id={titleId} className="heading-type text-lg text-paper-ink dark:text-ink-hi">
                {title}
              </h2>
            ) : null}
            {description ? (
              <p id={descriptionId} className="mt-1 text-sm text-gray-600 dark:text-ink-dim">
                {description}
              </p>
            ) : null}
          </div>
          <button
            type="button"
            aria-label="Close"
            onClick={onClose}
            className={cx("rounded-sm px-2 text-xl leading-none text-gray-500 hover:text-paper-ink dark:hover:text-ink-hi", focusRing)}
          >
            ×
          </button>
        </div>
        <div className="min-h-0 flex-1 overflow-y-auto px-5 pb-5">{children}</div>
        {footer ? <div className="flex justify-end gap-2 border-t border-gray-300 p-4 dark:border-line">{footer}</div> : null}
      </div>
    </div>
  );
}
