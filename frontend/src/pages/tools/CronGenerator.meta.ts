import { ClockIcon } from "@/icons";
import { ToolCategory, type ToolMeta } from "@/pages/registry";

const meta: ToolMeta = {
  id: "cron-generator",
  name: "Cron Generator",
  icon: ClockIcon,
  description: "Parse and generate cron job expressions",
  category: ToolCategory.DEVELOPER,
  order: 20,
};
export default meta;
