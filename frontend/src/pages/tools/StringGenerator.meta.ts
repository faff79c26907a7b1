import { TypeIcon } from "@/icons";
import { ToolCategory, type ToolMeta } from "@/pages/registry";

const meta: ToolMeta = {
  id: "string-generator",
  name: "String Generator",
  icon: TypeIcon,
  description: "Generate random strings with customizable character sets",
  category: ToolCategory.UTILITIES,
  order: 20,
};
export default meta;
