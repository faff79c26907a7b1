import { RefreshIcon } from "@/icons";
import { ToolCategory, type ToolMeta } from "@/pages/registry";

const meta: ToolMeta = {
  id: "yaml-converter",
  name: "YAML Converter",
  icon: RefreshIcon,
  description: "Convert between YAML and JSON formats",
  category: ToolCategory.DATA,
  order: 30,
};
export default meta;
