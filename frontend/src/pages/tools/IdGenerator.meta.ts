import { SparklesIcon } from "@/icons";
import { ToolCategory, type ToolMeta } from "@/pages/registry";

const meta: ToolMeta = {
  id: "id-generator",
  name: "ID Generator",
  icon: SparklesIcon,
  description: "UUID v1/v4/v7, ULID and NanoID in bulk, with timestamp decoding",
  category: ToolCategory.DEVELOPER,
  order: 60,
  keywords: ["uuid", "ulid", "nanoid", "guid", "identifier", "random"],
};
export default meta;
