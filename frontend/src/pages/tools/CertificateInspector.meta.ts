import { ShieldIcon } from "@/icons";
import { ToolCategory, type ToolMeta } from "@/pages/registry";

const meta: ToolMeta = {
  id: "certificate-inspector",
  name: "Certificate Inspector",
  icon: ShieldIcon,
  description: "Parse SSL/TLS certificates",
  category: ToolCategory.SECURITY,
  order: 20,
};
export default meta;
