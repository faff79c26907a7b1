import { ImageIcon } from "@/icons";
import { ToolCategory, type ToolMeta } from "@/pages/registry";

const meta: ToolMeta = {
  id: "image-converter",
  name: "Image Converter",
  icon: ImageIcon,
  description: "Convert images between PNG, JPEG, WebP and AVIF in batch",
  category: ToolCategory.IMAGES,
  order: 10,
  keywords: ["png", "jpeg", "webp", "avif", "convert", "batch"],
};
export default meta;
