import { BezierIcon } from "@/icons";
import { ToolCategory, type ToolMeta } from "@/pages/registry";

const meta: ToolMeta = {
  id: "svg-toolkit",
  name: "SVG Toolkit",
  icon: BezierIcon,
  description: "Optimize SVGs with SVGO and rasterize to PNG at any size",
  category: ToolCategory.IMAGES,
  order: 60,
  keywords: ["svg", "svgo", "optimize", "rasterize", "vector", "png"],
};
export default meta;
