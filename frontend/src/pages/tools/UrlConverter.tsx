import { useState } from "react";
import { Button, Card, Heading, InlineCode, PageContainer, PageHeader, TextArea } from "@/components";
import { copyText } from "@/pages/copy";
import { useClipboardDetection } from "@/providers/clipboardDetection";
import { DECODE_SAMPLE, ENCODE_SAMPLE, convert, type Flavour, type Mode } from "./rules/url-converter";
import { usePersistentState } from "@/state/usePersistentState";

const CODES: readonly [string, string][] = [
  ["space", "%20"], ["!", "%21"], ['"', "%22"], ["#", "%23"], ["$", "%24"], ["%", "%25"], ["&", "%26"], ["'", "%27"],
  ["+", "%2B"], [",", "%2C"], ["/", "%2F"], [":", "%3A"], [";", "%3B"], ["=", "%3D"], ["?", "%3F"], ["@", "%40"],
];

export default function UrlConverter() {
  const { consumePrefill } = useClipboardDetection();
  const [mode, setMode] = usePersistentState<Mode>("url-converter", "mode", "encode", { keep: "disk" });
  const [offered] = useState(() => consumePrefill("url-converter"));
  const [input, setInput] = usePersistentState("url-converter", "input", offered ?? ENCODE_SAMPLE, { keep: "session", restore: offered === undefined });
  const [output, setOutput] = useState("");
  const verb = mode === "encode" ? "Encode" : "Decode";
  const run = (flavour: Flavour) => setOutput(convert(mode, flavour, input));

  return (
    <PageContainer data-testid="url-converter">
      <PageHeader title="URL Encoder/Decoder" description="Encode and decode URLs, handling special characters and parameters" />
      <div className="mb-4 flex flex-wrap items-center justify-between gap-2">
        <div className="flex gap-2">
          <Button variant={mode === "encode" ? "primary" : "secondary"} onClick={() => setMode("encode")}>
            Encode URL
          </Button>
          <Button variant={mode === "decode" ? "primary" : "secondary"} icon="🔓" onClick={() => setMode("decode")}>
            Decode URL
          </Button>
        </div>
        <div className="flex flex-wrap gap-2">
          <Button variant="secondary" onClick={() => run("component")}>
            {verb} Component
          </Button>
          <Button variant="secondary" onClick={() => run("full")}>
            {verb} Full URL
          </Button>
          <Button
            variant="secondary"
            onClick={() => {
              setMode(mode === "encode" ? "decode" : "encode");
              setInput(output);
              setOutput(input);
            }}
          >
            Swap
          </Button>
          <Button variant="secondary" onClick={() => setInput(mode === "encode" ? ENCODE_SAMPLE : DECODE_SAMPLE)}>
            Sample
          </Button>
          <Button
            variant="secondary"
            onClick={() => {
              setInput("");
              setOutput("");
            }}
          >
            Clear
          </Button>
          <Button variant="secondary" disabled={output === ""} onClick={() => void copyText(output)}>
            Copy
          </Button>
        </div>
      </div>
      <div className="mb-4 grid grid-cols-1 gap-4 md:grid-cols-2">
        <Card title={mode === "encode" ? "Original URL" : "Encoded URL"}>
          <TextArea
            aria-label="Input"
            variant="code"
            rows={8}
            resize="none"
            placeholder={mode === "encode" ? "Enter URL to encode..." : "Enter encoded URL to decode..."}
            value={input}
            onChange={(e) => setInput(e.target.value)}
          />
        </Card>
        <Card title={mode === "encode" ? "Encoded URL" : "Decoded URL"}>
          <TextArea
            aria-label="Output"
            variant="code"
            rows={8}
            resize="none"
            readOnly
            placeholder={mode === "encode" ? "Encoded URL will appear here..." : "Decoded URL will appear here..."}
            value={output}
          />
        </Card>
      </div>
      <Card title="URL Encoding Information">
        <div className="grid grid-cols-1 gap-4 text-sm lg:grid-cols-3">
          <div>
            <Heading level={5}>encodeURIComponent() vs encodeURI()</Heading>
            <table className="mt-1 text-xs">
              <thead>
                <tr>
                  <th className="pr-2 text-left">Function</th>
                  <th className="pr-2 text-left">Use Case</th>
                  <th className="text-left">What it encodes</th>
                </tr>
              </thead>
              <tbody>
                <tr>
                  <td className="pr-2">encodeURIComponent()</td>
                  <td className="pr-2">URL parameters, query strings</td>
                  <td>
                    All special characters except: <InlineCode>- _ . ! ~ * &apos; ( )</InlineCode>
                  </td>
                </tr>
                <tr>
                  <td className="pr-2">encodeURI()</td>
                  <td className="pr-2">Complete URLs</td>
                  <td>Only characters invalid in URLs, preserves URL structure</td>
                </tr>
              </tbody>
            </table>
          </div>
          <div>
            <Heading level={5}>Common URL-Encoded Characters</Heading>
            <div className="mt-1 grid grid-cols-2 gap-1 font-mono text-xs">
              {CODES.map(([char, code]) => (
                <span key={code}>
                  {char} → {code}
                </span>
              ))}
            </div>
          </div>
          <div>
            <Heading level={5}>When to Use URL Encoding</Heading>
            <ul className="mt-1">
              <li><strong>Query Parameters:</strong> Always encode parameter values</li>
              <li><strong>Form Data:</strong> POST request data should be encoded</li>
              <li><strong>File Names:</strong> When including files in URLs</li>
              <li><strong>User Input:</strong> Any user-generated content in URLs</li>
              <li><strong>Special Characters:</strong> Non-ASCII characters, spaces, symbols</li>
            </ul>
          </div>
        </div>
      </Card>
    </PageContainer>
  );
}
