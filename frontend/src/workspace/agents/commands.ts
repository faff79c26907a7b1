// The core's agent tool commands, named once. Each change answers the whole list.
import { invoke } from "@/platform";
import type { AgentTool } from "@/providers/workspace";

export const agentToolUpdate = (tool: AgentTool) => invoke<AgentTool[]>("agent_tool_update", { tool });
export const agentToolAdd = (name: string, command: string, args: string[]) =>
  invoke<AgentTool[]>("agent_tool_add", { name, command, args });
export const agentToolDelete = (toolId: string) => invoke<AgentTool[]>("agent_tool_delete", { toolId });
