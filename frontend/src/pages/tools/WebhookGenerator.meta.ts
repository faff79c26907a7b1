import { ForwardArrowIcon } from "@/icons";
import { ToolCategory, type ToolMeta } from "@/pages/registry";

const meta: ToolMeta = {
  id: "webhook-generator",
  name: "Webhook Generator",
  icon: ForwardArrowIcon,
  description: "Create test payloads for webhooks",
  category: ToolCategory.NETWORK,
  order: 30,
};
export default meta;
