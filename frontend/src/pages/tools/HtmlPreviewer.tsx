import { useState } from "react";
import { Button, Card, ErrorBox, GridLayout, InlineCode, PageContainer, PageHeader, TextArea } from "@/components";
import { InfoCard } from "@/pages/InfoCard";
import { copyText } from "@/pages/copy";
import { PREVIEW_SANDBOX, SAMPLE_HTML, countText, validateHtml } from "./rules/html-previewer";
import { usePersistentState } from "@/state/usePersistentState";

const TIPS: [string, React.ReactNode][] = [
  ["Security", "The preview is sandboxed and doesn't execute JavaScript for security. External resources may not load."],
  ["Responsive Design", <>Include viewport meta tag for responsive design: <InlineCode>{'<meta name="viewport" content="width=device-width, initial-scale=1.0">'}</InlineCode></>],
  ["CSS Styles", <>Include CSS in the <InlineCode>{"<style>"}</InlineCode> tag or use inline styles for best preview results.</>],
  ["DOCTYPE", <>Always start with <InlineCode>{"<!DOCTYPE html>"}</InlineCode> for HTML5 documents.</>],
];

export default function HtmlPreviewer() {
  const [html, setHtml] = usePersistentState("html-previewer", "html", SAMPLE_HTML, { keep: "disk" });
  const [message, setMessage] = useState("");
  return (
    <PageContainer data-testid="html-previewer">
      <PageHeader title="HTML Previewer" description="Write and preview HTML code with live rendering" />
      <Card title="Controls">
        <div className="flex flex-wrap gap-2">
          <Button icon="📄" onClick={() => setHtml(SAMPLE_HTML)}>Load Sample</Button>
          <Button variant="secondary" icon="✓" onClick={() => setMessage(validateHtml(html))}>Validate</Button>
          <Button variant="secondary" icon="📋" disabled={!html} onClick={() => void copyText(html)}>Copy HTML</Button>
          <Button variant="secondary" icon="🗑️" onClick={() => setHtml("")}>Clear</Button>
        </div>
      </Card>
      {message ? (
        <Card className="mt-6">
          <ErrorBox>{message}</ErrorBox>
        </Card>
      ) : null}
      <GridLayout className="mt-6">
        <Card className="flex h-[600px] flex-col">
          <div className="flex items-baseline justify-between">
            <h3 className="heading-type mb-3 text-[1rem]">HTML Code</h3>
            {html ? <span data-testid="html-counters" className="text-xs text-gray-500">{countText(html)}</span> : null}
          </div>
          <TextArea
            variant="code"
            resize="none"
            className="h-[500px] font-mono"
            placeholder="Enter your HTML code here..."
            value={html}
            onChange={(e) => setHtml(e.target.value)}
            aria-label="HTML Code"
          />
        </Card>
        <Card title="Live Preview" className="h-[600px]">
          {/* No permission at all: an opaque origin keeps the document away from this page and the bridge. */}
          <iframe title="HTML Preview" sandbox={PREVIEW_SANDBOX} srcDoc={html} className="h-[500px] w-full rounded-md bg-white" />
        </Card>
      </GridLayout>
      <InfoCard title="HTML Tips" items={TIPS} />
    </PageContainer>
  );
}
