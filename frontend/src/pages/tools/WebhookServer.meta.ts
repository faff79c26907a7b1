import { MonitorIcon } from "@/icons";
import { ToolCategory, type ToolMeta } from "@/pages/registry";

const meta: ToolMeta = {
  id: "webhook-server",
  name: "Webhook Server",
  icon: MonitorIcon,
  description: "Local HTTP server for testing webhooks and API calls",
  category: ToolCategory.NETWORK,
  order: 40,
};
export default meta;
