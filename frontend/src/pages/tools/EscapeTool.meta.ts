import { CodeIcon } from "@/icons";
import { ToolCategory, type ToolMeta } from "@/pages/registry";

const meta: ToolMeta = {
  id: "escape-tool",
  name: "Escape / Unescape",
  icon: CodeIcon,
  description: "HTML entities, JSON strings, backslashes, shell quotes, unicode escapes",
  category: ToolCategory.DEVELOPER,
  order: 55,
  keywords: ["escape", "unescape", "html entities", "json string", "shell quote", "unicode"],
};
export default meta;
