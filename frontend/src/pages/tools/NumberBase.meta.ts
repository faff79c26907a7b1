import { ChartIcon } from "@/icons";
import { ToolCategory, type ToolMeta } from "@/pages/registry";

const meta: ToolMeta = {
  id: "number-base",
  name: "Number Base Converter",
  icon: ChartIcon,
  description: "Hex/dec/oct/bin conversion with bit grid and two’s complement",
  category: ToolCategory.DEVELOPER,
  order: 50,
  keywords: ["hex", "binary", "octal", "bits", "twos complement", "bitwise"],
};
export default meta;
