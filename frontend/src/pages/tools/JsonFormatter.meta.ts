import { DocumentIcon } from "@/icons";
import { ToolCategory, type ToolMeta } from "@/pages/registry";

const meta: ToolMeta = {
  id: "json-formatter",
  name: "JSON Formatter",
  icon: DocumentIcon,
  description: "Format, validate, and beautify JSON data",
  category: ToolCategory.DATA,
  order: 10,
};
export default meta;
