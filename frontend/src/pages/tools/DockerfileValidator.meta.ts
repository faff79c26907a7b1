import { DatabaseIcon } from "@/icons";
import { ToolCategory, type ToolMeta } from "@/pages/registry";

const meta: ToolMeta = {
  id: "dockerfile-validator",
  name: "Dockerfile Validator",
  icon: DatabaseIcon,
  description: "Validate and optimize Dockerfiles with best practices",
  category: ToolCategory.DEVOPS,
  order: 10,
};
export default meta;
