import { LinkIcon } from "@/icons";
import { ToolCategory, type ToolMeta } from "@/pages/registry";

const meta: ToolMeta = {
  id: "utm-builder",
  name: "UTM Link Builder",
  icon: LinkIcon,
  description: "Build, validate and bulk-generate UTM campaign links",
  category: ToolCategory.NETWORK,
  order: 75,
  keywords: [
    "utm",
    "campaign",
    "tracking",
    "google analytics",
    "ga4",
    "marketing",
    "link builder",
    "url builder",
    "utm_source",
    "utm_medium",
    "channel group",
  ],
};
export default meta;
