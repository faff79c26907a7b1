import { CropIcon } from "@/icons";
import { ToolCategory, type ToolMeta } from "@/pages/registry";

const meta: ToolMeta = {
  id: "image-resizer",
  name: "Image Resize & Crop",
  icon: CropIcon,
  description: "Batch resize with social presets, visual crop for single images",
  category: ToolCategory.IMAGES,
  order: 30,
  keywords: ["resize", "crop", "scale", "og image", "twitter card", "thumbnail"],
};
export default meta;
