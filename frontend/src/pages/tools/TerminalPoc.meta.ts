import { TerminalIcon } from "@/icons";
import { ToolCategory, type ToolMeta } from "@/pages/registry";

const meta: ToolMeta = {
  id: "terminal",
  name: "Terminal",
  icon: TerminalIcon,
  description: "Interactive shell inside Corvexa (PoC)",
  category: ToolCategory.DEVELOPER,
  keywords: ["shell", "pty", "console", "zsh", "bash", "cli"],
};
export default meta;
