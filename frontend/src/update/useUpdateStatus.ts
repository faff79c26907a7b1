import { useEffect, useRef, useSyncExternalStore } from "react";
import { invoke, process } from "@/platform";
import { check } from "@/platform/updater";
import { createUpdateController, readSkippedVersion, type UpdateController, type UpdateStatus } from "./updateStatus";

let controller: UpdateController | null = null;

// The one update machine of this page, wired to the core.
export function pageUpdateController(): UpdateController {
  controller ??= createUpdateController({
    check,
    relaunch: () => process.restart(),
    openUpdateWindow: async (version) => {
      await invoke("open_update_window", { version });
    },
    readSkippedVersion: () => readSkippedVersion(),
  });
  return controller;
}

/** Replaces the page's machine (tests). */
export function setPageUpdateController(next: UpdateController | null): void {
  controller = next;
}

export interface UseUpdateStatus {
  status: UpdateStatus;
  checkForUpdate: () => Promise<void>;
  installUpdate: () => Promise<void>;
  showUpdateWindow: () => void;
}

export function useUpdateStatus({ autoCheck = false }: { autoCheck?: boolean } = {}): UseUpdateStatus {
  const machine = pageUpdateController();
  const status = useSyncExternalStore(machine.subscribe, machine.getStatus);
  // Once per view instance; a remount in development keeps the ref, so it does not check twice.
  const autoChecked = useRef(false);
  useEffect(() => {
    if (!autoCheck || autoChecked.current) return;
    autoChecked.current = true;
    if (machine.getStatus().state === "idle") void machine.startUpdateCheck();
  }, [autoCheck, machine]);
  return {
    status,
    checkForUpdate: () => machine.startUpdateCheck({ manual: true }),
    installUpdate: machine.installUpdate,
    showUpdateWindow: machine.showUpdateWindow,
  };
}
