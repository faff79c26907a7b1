import { GridIcon } from "@/icons";
import { ToolCategory, type ToolMeta } from "@/pages/registry";

const meta: ToolMeta = {
  id: "icon-generator",
  name: "App Icon Generator",
  icon: GridIcon,
  description: "Generate favicon, PWA, iOS, Android, macOS, Windows and Desktop app icon sets",
  category: ToolCategory.IMAGES,
  order: 50,
  keywords: ["icon", "favicon", "icns", "ico", "app icon", "pwa", "manifest"],
};
export default meta;
