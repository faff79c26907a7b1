import { DropletIcon } from "@/icons";
import { ToolCategory, type ToolMeta } from "@/pages/registry";

const meta: ToolMeta = {
  id: "palette-extractor",
  name: "Palette Extractor",
  icon: DropletIcon,
  description: "Extract dominant colors from an image as CSS or Tailwind tokens",
  category: ToolCategory.IMAGES,
  order: 70,
  keywords: ["palette", "colors", "color thief", "swatch", "css variables"],
};
export default meta;
