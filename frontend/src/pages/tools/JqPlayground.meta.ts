import { SearchIcon } from "@/icons";
import { ToolCategory, type ToolMeta } from "@/pages/registry";

const meta: ToolMeta = {
  id: "jq-playground",
  name: "jq Playground",
  icon: SearchIcon,
  description: "Query JSON with real jq syntax (libjq) or JSONPath, live",
  category: ToolCategory.DATA,
  order: 15,
  keywords: ["jq", "jsonpath", "query", "filter", "json", "libjq"],
};
export default meta;
