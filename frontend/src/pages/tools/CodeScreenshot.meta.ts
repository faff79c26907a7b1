import { CameraIcon } from "@/icons";
import { ToolCategory, type ToolMeta } from "@/pages/registry";

const meta: ToolMeta = {
  id: "code-screenshot",
  name: "Code Screenshot",
  icon: CameraIcon,
  description: "Syntax-highlighted code images for docs, slides and social posts",
  category: ToolCategory.IMAGES,
  order: 80,
  keywords: ["carbon", "code image", "screenshot", "shiki", "share"],
};
export default meta;
