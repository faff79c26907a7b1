import { ShieldIcon } from "@/icons";
import { ToolCategory, type ToolMeta } from "@/pages/registry";

const meta: ToolMeta = {
  id: "hash-generator",
  name: "Hash Generator",
  icon: ShieldIcon,
  description: "MD5, SHA, BLAKE3, CRC32 and HMAC for text and files, with checksum verify",
  category: ToolCategory.SECURITY,
  order: 8,
  keywords: ["hash", "checksum", "md5", "sha256", "blake3", "hmac", "digest", "verify"],
};
export default meta;
