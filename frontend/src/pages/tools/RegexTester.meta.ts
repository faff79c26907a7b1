import { SearchIcon } from "@/icons";
import { ToolCategory, type ToolMeta } from "@/pages/registry";

const meta: ToolMeta = {
  id: "regex-tester",
  name: "Regex Tester",
  icon: SearchIcon,
  description: "Test and validate regular expressions with live matching",
  category: ToolCategory.DEVELOPER,
  order: 10,
};
export default meta;
