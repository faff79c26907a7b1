import { EditIcon } from "@/icons";
import { ToolCategory, type ToolMeta } from "@/pages/registry";

const meta: ToolMeta = {
  id: "notepad",
  name: "Notepad",
  icon: EditIcon,
  description: "Multi-tab notepad with persistent storage",
  category: ToolCategory.UTILITIES,
  order: 60,
};
export default meta;
