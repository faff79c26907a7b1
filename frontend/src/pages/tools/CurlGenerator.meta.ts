import { MonitorIcon } from "@/icons";
import { ToolCategory, type ToolMeta } from "@/pages/registry";

const meta: ToolMeta = {
  id: "curl-generator",
  name: "cURL Generator",
  icon: MonitorIcon,
  description: "Build cURL commands with GUI",
  category: ToolCategory.NETWORK,
  order: 20,
};
export default meta;
