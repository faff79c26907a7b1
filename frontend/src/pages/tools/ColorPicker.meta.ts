import { PaletteIcon } from "@/icons";
import { ToolCategory, type ToolMeta } from "@/pages/registry";

const meta: ToolMeta = {
  id: "color-picker",
  name: "Color Picker",
  icon: PaletteIcon,
  description: "Interactive color picker with RGB, HEX, and HSL conversion",
  category: ToolCategory.UTILITIES,
  order: 10,
};
export default meta;
