import { createContext, useContext, useState, type HTMLAttributes, type ReactNode } from "react";
import { cx } from "./cx";
import { focusRing } from "./forms";

interface TabsState {
  value: string;
  setValue: (value: string) => void;
}

const TabsContext = createContext<TabsState | null>(null);

function useTabs(component: string): TabsState {
  const state = useContext(TabsContext);
  if (!state) throw new Error(`${component} must be used within Tabs`);
  return state;
}

export interface TabsProps extends Omit<HTMLAttributes<HTMLDivElement>, "defaultValue"> {
  defaultValue?: string;
  value?: string;
  onValueChange?: (value: string) => void;
}

export function Tabs({ defaultValue = "", value, onValueChange, children, ...rest }: TabsProps) {
  const [own, setOwn] = useState(defaultValue);
  const current = value ?? own;
  const setValue = (next: string) => {
    if (value === undefined) setOwn(next);
    onValueChange?.(next);
  };
  return (
    <TabsContext.Provider value={{ value: current, setValue }}>
      <div {...rest}>{children}</div>
    </TabsContext.Provider>
  );
}

export function TabsList({ className, children }: { className?: string; children?: ReactNode }) {
  return (
    <div role="tablist" className={cx("edge inline-flex rounded-md border-gray-400 p-0.5 dark:border-line-strong", className)}>
      {children}
    </div>
  );
}

export function TabsTrigger({ value, disabled, children }: { value: string; disabled?: boolean; children?: ReactNode }) {
  const tabs = useTabs("TabsTrigger");
  const active = tabs.value === value;
  return (
    <button
      type="button"
      role="tab"
      aria-selected={active}
      disabled={disabled}
      onClick={() => tabs.setValue(value)}
      className={cx(
        "rounded-sm px-3 py-1 font-mono text-xs",
        focusRing,
        active ? "bg-accent text-on-accent" : "text-gray-600 hover:text-paper-ink dark:text-ink-dim dark:hover:text-ink-hi",
        disabled && "cursor-not-allowed opacity-50",
      )}
    >
      {children}
    </button>
  );
}

export function TabsContent({ value, children }: { value: string; children?: ReactNode }) {
  const tabs = useTabs("TabsContent");
  return tabs.value === value ? <div role="tabpanel">{children}</div> : null;
}
