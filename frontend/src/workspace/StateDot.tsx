import type { LifecycleState } from "@/providers/workspace";
import { dotClass } from "@/workspace/tree/model";
import { lifecycleColor } from "./rules";

export function StateDot({ state }: { state?: LifecycleState | null }) {
  return <span aria-hidden data-color={lifecycleColor(state)} className={`inline-block h-2 w-2 shrink-0 rounded-full ${dotClass(state)}`} />;
}
