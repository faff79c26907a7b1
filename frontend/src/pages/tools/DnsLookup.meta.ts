import { SearchIcon } from "@/icons";
import { ToolCategory, type ToolMeta } from "@/pages/registry";

const meta: ToolMeta = {
  id: "dns-lookup",
  name: "DNS Lookup",
  icon: SearchIcon,
  description: "Check DNS records, MX, CNAME, etc.",
  category: ToolCategory.NETWORK,
  order: 60,
};
export default meta;
