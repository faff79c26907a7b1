import { useNavigate } from "react-router-dom";
import { Button } from "@/components/forms";
import { useClipboardDetection, type ClipboardDetection } from "@/providers/clipboardDetection";
import { findByPath } from "@/pages/registry";
import { useTools } from "@/shell/tools/ToolsContext";

export function previewText(content: string): string {
  return content.length > 60 ? content.slice(0, 60) + "…" : content;
}

// Hands the copied text to its tool and opens it; used by the notice and by the palette.
export function useAcceptDetection() {
  const { setPrefill, dismiss } = useClipboardDetection();
  const navigate = useNavigate();
  return (detection: ClipboardDetection) => {
    setPrefill(detection.toolId, detection.content);
    dismiss();
    navigate("/" + detection.toolId);
  };
}

export function ClipboardSuggestion() {
  const { detection, dismiss } = useClipboardDetection();
  const accept = useAcceptDetection();
  const tools = useTools();
  const tool = detection ? findByPath(tools, "/" + detection.toolId) : undefined;
  if (!detection || !tool) return null;
  const Icon = tool.icon;
  return (
    <div
      role="status"
      data-testid="clipboard-suggestion"
      className="fixed bottom-10 right-4 z-40 w-full max-w-[24rem] rounded-md edge border-gray-300 bg-white p-3 shadow-pop dark:border-line dark:bg-surface"
    >
      <div className="flex items-center gap-2 text-sm">
        <Icon size={16} />
        <span>
          <strong>{detection.label}</strong> in your clipboard
        </span>
      </div>
      <div className="mt-1 truncate font-mono text-xs text-gray-500 dark:text-ink-mute">{previewText(detection.content)}</div>
      <div className="mt-2 flex gap-2">
        <Button size="small" onClick={() => accept(detection)}>
          Open in {tool.name}
        </Button>
        <Button size="small" variant="secondary" onClick={dismiss}>
          Dismiss
        </Button>
      </div>
    </div>
  );
}
