import { GlobeBarIcon } from "@/icons";
import { ToolCategory, type ToolMeta } from "@/pages/registry";

const meta: ToolMeta = {
  id: "timezone-converter",
  name: "Timezone Converter",
  icon: GlobeBarIcon,
  description: "Convert times between different timezones",
  category: ToolCategory.UTILITIES,
  order: 50,
};
export default meta;
