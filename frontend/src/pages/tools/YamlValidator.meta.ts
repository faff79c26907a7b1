import { CheckIcon } from "@/icons";
import { ToolCategory, type ToolMeta } from "@/pages/registry";

const meta: ToolMeta = {
  id: "yaml-validator",
  name: "YAML Validator",
  icon: CheckIcon,
  description: "Validate YAML syntax and structure",
  category: ToolCategory.DATA,
  order: 20,
};
export default meta;
