import { ClockIcon } from "@/icons";
import { ToolCategory, type ToolMeta } from "@/pages/registry";

const meta: ToolMeta = {
  id: "timestamp-converter",
  name: "Timestamp Converter",
  icon: ClockIcon,
  description: "Convert timestamps between different formats",
  category: ToolCategory.UTILITIES,
  order: 40,
};
export default meta;
