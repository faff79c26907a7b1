import { GlobeIcon } from "@/icons";
import { ToolCategory, type ToolMeta } from "@/pages/registry";

const meta: ToolMeta = {
  id: "ip-calculator",
  name: "IP Calculator",
  icon: GlobeIcon,
  description: "CIDR notation, subnet masks, IP ranges",
  category: ToolCategory.NETWORK,
  order: 50,
};
export default meta;
