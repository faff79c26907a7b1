import { RocketIcon } from "@/icons";
import { ToolCategory, type ToolMeta } from "@/pages/registry";

const meta: ToolMeta = {
  id: "rest-api-tester",
  name: "REST API Tester",
  icon: RocketIcon,
  description: "Simple HTTP client for testing APIs",
  category: ToolCategory.NETWORK,
  order: 10,
};
export default meta;
