import { createContext, useContext } from "react";
import type { ToolEntry } from "@/pages/registry";
import { toolRegistry } from "./toolRegistry";

// The registry as the shell's components read it. The build's own registry is the default;
// tests hand in a fixture set.
export const ToolsContext = createContext<readonly ToolEntry[]>(toolRegistry);

export function useTools(): readonly ToolEntry[] {
  return useContext(ToolsContext);
}
