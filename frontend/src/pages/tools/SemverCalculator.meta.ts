import { ChartIcon } from "@/icons";
import { ToolCategory, type ToolMeta } from "@/pages/registry";

const meta: ToolMeta = {
  id: "semver-calculator",
  name: "SemVer Calculator",
  icon: ChartIcon,
  description: "Semantic version operations and comparisons",
  category: ToolCategory.DEVELOPER,
  order: 40,
};
export default meta;
