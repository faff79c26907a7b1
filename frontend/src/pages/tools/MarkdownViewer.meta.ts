import { DocumentIcon } from "@/icons";
import { ToolCategory, type ToolMeta } from "@/pages/registry";

const meta: ToolMeta = {
  id: "markdown-viewer",
  name: "Markdown Viewer",
  icon: DocumentIcon,
  description: "Live preview markdown with syntax highlighting",
  category: ToolCategory.DATA,
  order: 40,
};
export default meta;
