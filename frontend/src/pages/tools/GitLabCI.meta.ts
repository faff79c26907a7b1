import { GitBranchIcon } from "@/icons";
import { ToolCategory, type ToolMeta } from "@/pages/registry";

const meta: ToolMeta = {
  id: "gitlab-ci",
  name: "GitLab CI Generator",
  icon: GitBranchIcon,
  description: "Generate .gitlab-ci.yml with stages and jobs",
  category: ToolCategory.DEVOPS,
  order: 30,
};
export default meta;
