import { GlobeIcon } from "@/icons";
import { ToolCategory, type ToolMeta } from "@/pages/registry";

const meta: ToolMeta = {
  id: "html-previewer",
  name: "HTML Previewer",
  icon: GlobeIcon,
  description: "Render and preview HTML code snippets",
  category: ToolCategory.DEVELOPER,
  order: 30,
};
export default meta;
