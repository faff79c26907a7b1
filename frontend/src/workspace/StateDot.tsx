import type { LifecycleState } from "@/providers/workspace";
import { lifecycleColor, type LifecycleColor } from "./rules";

const shades: Record<LifecycleColor, string> = {
  green: "bg-green-500",
  amber: "bg-amber-500",
  red: "bg-red-500",
  grey: "bg-gray-400",
  darkgrey: "bg-gray-600",
};

export function StateDot({ state, color }: { state?: LifecycleState | null; color?: LifecycleColor }) {
  const shade = color ?? lifecycleColor(state);
  return <span aria-hidden data-color={shade} className={`inline-block h-2 w-2 shrink-0 rounded-full ${shades[shade]}`} />;
}
