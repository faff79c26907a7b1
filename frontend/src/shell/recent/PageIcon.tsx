import { FolderIcon, GearIcon, HomeIcon, LinkIcon, SparklesIcon, TerminalIcon } from "@/icons";
import type { AgentTool } from "@/providers/workspace";
import { findByPath } from "@/pages/registry";
import { useTools } from "@/shell/tools/ToolsContext";
import { agentBrand, brandLabel } from "@/workspace/tree/model";
import type { RecentItem } from "./recent";

const brandColour: Record<string, string> = {
  claude: "text-agent-claude-ink dark:text-agent-claude",
  codex: "text-agent-codex-ink dark:text-agent-codex",
  gemini: "text-agent-gemini-ink dark:text-agent-gemini",
  opencode: "text-agent-opencode-ink dark:text-agent-opencode",
};

export function PageIcon({ item, agentTools, size = 20 }: { item: RecentItem; agentTools: readonly AgentTool[]; size?: number }) {
  const tools = useTools();
  switch (item.kind) {
    case "tool": {
      const Glyph = (item.toolId && findByPath(tools, "/" + item.toolId)?.icon) || FolderIcon;
      return <Glyph size={size} />;
    }
    case "external":
      return item.faviconUrl ? <img src={item.faviconUrl} alt="" width={size} height={size} className="object-contain" /> : <LinkIcon size={size} />;
    case "agent": {
      const brand = agentBrand({ agentToolId: item.agentToolId }, agentTools);
      return (
        <span className={`inline-flex items-center gap-0.5 ${brand ? brandColour[brand] : ""}`}>
          <SparklesIcon size={size} />
          <span className="font-mono text-[9px] font-bold">{brandLabel(brand)}</span>
        </span>
      );
    }
    case "terminal":
    case "command":
      return <TerminalIcon size={size} />;
    case "home":
      return <HomeIcon size={size} />;
    case "settings":
      return <GearIcon size={size} />;
    case "skills":
    case "skill":
      return <SparklesIcon size={size} />;
    default:
      return <FolderIcon size={size} />;
  }
}
