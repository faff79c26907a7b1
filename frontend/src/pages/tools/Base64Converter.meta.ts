import { LockIcon } from "@/icons";
import { ToolCategory, type ToolMeta } from "@/pages/registry";

const meta: ToolMeta = {
  id: "base64-converter",
  name: "Base64 Converter",
  icon: LockIcon,
  description: "Base64, Base32 encoding and decoding",
  category: ToolCategory.SECURITY,
  order: 10,
};
export default meta;
