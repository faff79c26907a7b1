import { useEffect, useState } from "react";
import { Link } from "react-router-dom";
import { Kbd } from "@/components/status";
import { Modal } from "@/components/Modal";
import { isMacPlatform } from "@/shell/platformInfo";
import { settingsPath } from "@/shell/settings/registry";
import { TOGGLE_SHORTCUTS_HELP_EVENT } from "./ShortcutListener";
import { shortcutGroups, shortcutKeys, type ShortcutDef } from "./table";

export function ShortcutKeys({ shortcut, mac }: { shortcut: ShortcutDef; mac: boolean }) {
  return (
    <span className="flex flex-wrap justify-end gap-1">
      {shortcutKeys(shortcut, mac).map((key, i) => (
        <Kbd key={i}>{key}</Kbd>
      ))}
    </span>
  );
}

export function ShortcutList({ shortcuts, mac }: { shortcuts: readonly ShortcutDef[]; mac: boolean }) {
  return (
    <ul className="divide-y divide-gray-200 dark:divide-line">
      {shortcuts.map((shortcut) => (
        <li key={shortcut.id} className="flex items-center justify-between gap-3 py-1.5" data-shortcut={shortcut.id}>
          <div className="min-w-0">
            <div className="text-sm">{shortcut.description}</div>
            {shortcut.note ? <div className="text-xs text-gray-500 dark:text-ink-mute">{shortcut.note}</div> : null}
          </div>
          <ShortcutKeys shortcut={shortcut} mac={mac} />
        </li>
      ))}
    </ul>
  );
}

export function ShortcutsHelp() {
  const [open, setOpen] = useState(false);
  useEffect(() => {
    const onToggle = () => setOpen((value) => !value);
    window.addEventListener(TOGGLE_SHORTCUTS_HELP_EVENT, onToggle);
    return () => window.removeEventListener(TOGGLE_SHORTCUTS_HELP_EVENT, onToggle);
  }, []);
  const mac = isMacPlatform();
  return (
    <Modal
      open={open}
      onClose={() => setOpen(false)}
      title="Keyboard shortcuts"
      size="xl"
      // The main listener stands back while a dialog is open, so the overlay closes on its own chord
      // (only while it is in front: under an agent's approval the chord is that dialog's).
      onKey={(event) => {
        if ((event.ctrlKey || event.metaKey) && event.key === "/") {
          event.preventDefault();
          setOpen(false);
        }
      }}
    >
      <div className="grid gap-6 md:grid-cols-2">
        {shortcutGroups().map(({ group, shortcuts }) => (
          <section key={group}>
            <h3 className="mb-1 text-xs font-bold uppercase tracking-wider text-gray-500 dark:text-ink-mute">{group}</h3>
            <ShortcutList shortcuts={shortcuts} mac={mac} />
          </section>
        ))}
      </div>
      <p className="mt-4 text-sm">
        Also listed in{" "}
        <Link className="underline" to={settingsPath("keyboard-shortcuts")} onClick={() => setOpen(false)}>
          Settings → Keyboard Shortcuts
        </Link>
        .
      </p>
    </Modal>
  );
}
