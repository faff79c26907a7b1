// Settings the core keeps only in memory; they are pushed at every start of the main window
// and after every change.
import { invoke, isMissingCommand } from "@/platform";
import { outputBufferCap, readQuitGuard, readTerminalSettings, type TerminalSettings } from "@/state/settings";

async function push(command: string, args: Record<string, unknown>, failureText: string): Promise<void> {
  try {
    await invoke(command, args);
  } catch (error) {
    if (!isMissingCommand(error)) console.error(failureText, error);
  }
}

export async function applyTerminalSettings(settings: TerminalSettings = readTerminalSettings()): Promise<void> {
  await push(
    "process_set_output_buffer_cap",
    { bytes: outputBufferCap(settings) },
    "Error applying terminal scrollback setting:",
  );
  await push("terminal_set_shell", { id: settings.terminalShell }, "Error applying terminal shell setting:");
}

export async function syncQuitGuard(enabled: boolean = readQuitGuard()): Promise<void> {
  await push("app_set_quit_guard", { enabled }, "Error syncing quit guard setting:");
}
