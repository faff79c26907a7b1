export { AgentToolsPanel } from "./AgentToolsPanel";
export type { AgentToolsPanelProps } from "./AgentToolsPanel";
export * from "./display";
