import { CameraIcon } from "@/icons";
import { ToolCategory, type ToolMeta } from "@/pages/registry";

const meta: ToolMeta = {
  id: "exif-inspector",
  name: "EXIF Inspector",
  icon: CameraIcon,
  description: "View and strip photo metadata — camera, GPS location, timestamps",
  category: ToolCategory.IMAGES,
  order: 40,
  keywords: ["exif", "metadata", "gps", "privacy", "strip", "photo"],
};
export default meta;
