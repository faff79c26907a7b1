import { DocumentIcon } from "@/icons";
import { ToolCategory, type ToolMeta } from "@/pages/registry";

const meta: ToolMeta = {
  id: "lorem-generator",
  name: "Lorem Generator",
  icon: DocumentIcon,
  description: "Generate themed placeholder text for designs",
  category: ToolCategory.UTILITIES,
  order: 30,
};
export default meta;
