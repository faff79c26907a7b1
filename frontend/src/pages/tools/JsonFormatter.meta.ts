import { CodeIcon } from "@/icons";
import { ToolCategory, type ToolMeta } from "@/pages/registry";

const meta: ToolMeta = {
  id: "json-formatter",
  name: "JSON Formatter",
  icon: CodeIcon,
  description: "Format, validate, and beautify JSON data",
  category: ToolCategory.DATA,
  order: 10,
};
export default meta;
