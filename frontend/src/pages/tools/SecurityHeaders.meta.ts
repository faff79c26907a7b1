import { ShieldIcon } from "@/icons";
import { ToolCategory, type ToolMeta } from "@/pages/registry";

const meta: ToolMeta = {
  id: "security-headers",
  name: "Security Headers",
  icon: ShieldIcon,
  description: "Analyze HTTP security headers",
  category: ToolCategory.SECURITY,
  order: 30,
};
export default meta;
