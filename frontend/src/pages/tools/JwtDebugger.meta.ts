import { LockIcon } from "@/icons";
import { ToolCategory, type ToolMeta } from "@/pages/registry";

const meta: ToolMeta = {
  id: "jwt-debugger",
  name: "JWT Debugger",
  icon: LockIcon,
  description: "Decode, verify and re-sign JSON Web Tokens offline",
  category: ToolCategory.SECURITY,
  order: 5,
  keywords: ["jwt", "token", "jose", "hs256", "rs256", "claims", "bearer"],
};
export default meta;
