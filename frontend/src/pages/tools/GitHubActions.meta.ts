import { LightningIcon } from "@/icons";
import { ToolCategory, type ToolMeta } from "@/pages/registry";

const meta: ToolMeta = {
  id: "github-actions",
  name: "GitHub Actions Generator",
  icon: LightningIcon,
  description: "Create workflow YAML files with common patterns",
  category: ToolCategory.DEVOPS,
  order: 20,
};
export default meta;
