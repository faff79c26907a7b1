import { DocumentIcon } from "@/icons";
import { ToolCategory, type ToolMeta } from "@/pages/registry";

const meta: ToolMeta = {
  id: "text-diff",
  name: "Text Diff",
  icon: DocumentIcon,
  description: "Side-by-side text comparison with word-level and JSON-aware modes",
  category: ToolCategory.DEVELOPER,
  order: 5,
  keywords: ["diff", "compare", "json diff", "changes", "delta"],
};
export default meta;
