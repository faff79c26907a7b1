// A value in code style with a small button that copies it: the rows of the network pages.
import { Button, InlineCode } from "@/components";
import { copyText } from "@/pages/copy";

export function CopyButton({ text }: { text: string }) {
  return (
    <Button size="small" variant="secondary" aria-label="Copy" onClick={() => void copyText(text)}>
      📋
    </Button>
  );
}

export function CopyCode({ text }: { text: string }) {
  return (
    <span className="inline-flex items-center gap-1 break-all">
      <InlineCode>{text}</InlineCode>
      <CopyButton text={text} />
    </span>
  );
}
