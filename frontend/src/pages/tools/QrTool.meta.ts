import { GridIcon } from "@/icons";
import { ToolCategory, type ToolMeta } from "@/pages/registry";

const meta: ToolMeta = {
  id: "qr-code",
  name: "QR Code",
  icon: GridIcon,
  description: "Generate QR codes (text, URL, WiFi) and decode them from images",
  category: ToolCategory.UTILITIES,
  order: 15,
  keywords: ["qr", "qrcode", "wifi", "barcode", "scan"],
};
export default meta;
