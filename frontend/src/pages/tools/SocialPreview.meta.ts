import { ShareIcon } from "@/icons";
import { ToolCategory, type ToolMeta } from "@/pages/registry";

const meta: ToolMeta = {
  id: "social-preview",
  name: "Social Preview",
  icon: ShareIcon,
  description: "Preview how a URL unfurls on X, Facebook, Discord & more",
  category: ToolCategory.NETWORK,
  order: 70,
  keywords: ["open graph", "og", "twitter card", "meta tags", "unfurl", "embed", "link preview", "seo", "bluesky", "linkedin"],
};
export default meta;
