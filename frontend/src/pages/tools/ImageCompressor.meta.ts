import { ArchiveIcon } from "@/icons";
import { ToolCategory, type ToolMeta } from "@/pages/registry";

const meta: ToolMeta = {
  id: "image-compressor",
  name: "Image Compressor",
  icon: ArchiveIcon,
  description: "Shrink PNG (our lossless optimiser with libdeflate), JPEG (libjpeg-turbo) and WebP files in batch",
  category: ToolCategory.IMAGES,
  order: 20,
  keywords: ["compress", "optimize", "libdeflate", "mozjpeg", "squoosh", "minify"],
};
export default meta;
