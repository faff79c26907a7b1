import { LinkIcon } from "@/icons";
import { ToolCategory, type ToolMeta } from "@/pages/registry";

const meta: ToolMeta = {
  id: "url-converter",
  name: "URL Converter",
  icon: LinkIcon,
  description: "Encode and decode URLs",
  category: ToolCategory.NETWORK,
  order: 70,
};
export default meta;
