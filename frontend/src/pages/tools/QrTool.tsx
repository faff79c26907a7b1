import { useEffect, useRef, useState } from "react";
import QRCode from "qrcode";
import { Button, Card, ErrorBox, FileDropZone, Heading, Input, PageContainer, PageHeader, Select, Tabs, TabsContent, TabsList, TabsTrigger, TextArea, cx } from "@/components";
import { CopyIcon, SaveIcon } from "@/icons";
import { clipboard, dialog, invoke } from "@/platform";
import { codesFound, generates, qrPayload, type QrMode, type WifiSecurity } from "./rules/qr-code";
import { errorText } from "./image-tools/images";
import { usePersistentState } from "@/state/usePersistentState";

type Level = "L" | "M" | "Q" | "H";

export default function QrTool() {
  const [mode, setMode] = usePersistentState<QrMode>("qr-code", "mode", "text", { keep: "disk" });
  const [text, setText] = usePersistentState("qr-code", "text", "", { keep: "disk" });
  const [url, setUrl] = usePersistentState("qr-code", "url", "https://", { keep: "session" });
  const [ssid, setSsid] = usePersistentState("qr-code", "ssid", "", { keep: "disk" });
  const [password, setPassword] = usePersistentState("qr-code", "password", "", { keep: "session" });
  const [security, setSecurity] = usePersistentState<WifiSecurity>("qr-code", "security", "WPA", { keep: "disk" });
  const [level, setLevel] = usePersistentState<Level>("qr-code", "level", "M", { keep: "disk" });
  const [size, setSize] = usePersistentState("qr-code", "size", 512, { keep: "disk" });
  const [png, setPng] = useState("");
  const [svg, setSvg] = useState("");
  // The settings the shown images were made from: after a failed render the previous images stay on
  // screen, but saving or copying them would hand out a code for text the user no longer has.
  const [rendered, setRendered] = useState("");
  const [generationError, setGenerationError] = useState("");
  const [decoded, setDecoded] = useState<string[]>([]);
  const [readError, setReadError] = useState("");
  const [copied, setCopied] = useState("");
  const serial = useRef(0);
  const payload = qrPayload({ mode, text, url, ssid, password, security });
  const wanted = JSON.stringify([payload, level, size]);
  const upToDate = png !== "" && rendered === wanted;
  const stale = !upToDate && generationError !== "";

  useEffect(() => {
    const mine = ++serial.current;
    setGenerationError("");
    if (!generates(mode, payload)) {
      setPng("");
      setSvg("");
      return;
    }
    Promise.all([
      QRCode.toDataURL(payload, { errorCorrectionLevel: level, width: size, margin: 2 }),
      QRCode.toString(payload, { type: "svg", errorCorrectionLevel: level, margin: 2 }),
    ])
      .then(([dataUrl, markup]) => {
        if (mine !== serial.current) return;
        setPng(dataUrl);
        setSvg(markup);
        setRendered(JSON.stringify([payload, level, size]));
      })
      .catch((error: unknown) => {
        if (mine === serial.current) setGenerationError(errorText(error));
      });
  }, [payload, level, size, mode]);

  const copy = (value: string, item: string) => {
    void clipboard.writeText(value).then(() => {
      setCopied(item);
      setTimeout(() => setCopied((current) => (current === item ? "" : current)), 1200);
    });
  };
  const savePng = async () => {
    const path = await dialog.save({ defaultPath: "qrcode.png", filters: [{ name: "PNG", extensions: ["png"] }] });
    if (path) await invoke("write_base64_file", { path, data: png.slice(png.indexOf(",") + 1) });
  };
  const saveSvg = async () => {
    const path = await dialog.save({ defaultPath: "qrcode.svg", filters: [{ name: "SVG", extensions: ["svg"] }] });
    if (path) await invoke("write_text_file", { path, content: svg });
  };
  const read = (paths: string[]) => {
    setReadError("");
    setDecoded([]);
    invoke<string[]>("qr_decode", { path: paths[0] })
      .then(setDecoded)
      .catch((error: unknown) => setReadError(errorText(error)));
  };

  return (
    <PageContainer data-testid="qr-code">
      <PageHeader title="QR Code" description="Generate QR codes for text, URLs and WiFi — and decode them from image files" />
      <Tabs defaultValue="generate">
        <TabsList>
          <TabsTrigger value="generate">Generate</TabsTrigger>
          <TabsTrigger value="read">Read</TabsTrigger>
        </TabsList>
        <TabsContent value="generate">
          <div className="mt-4 grid gap-4 lg:grid-cols-2">
            <Card>
              <div className="mb-3 flex gap-1">
                {(["text", "url", "wifi"] as const).map((m) => (
                  <button
                    key={m}
                    type="button"
                    aria-pressed={m === mode}
                    onClick={() => setMode(m)}
                    className={cx("rounded px-3 py-1.5 text-sm uppercase", m === mode ? "bg-accent text-on-accent" : "border border-gray-300 dark:border-line-strong")}
                  >
                    {m}
                  </button>
                ))}
              </div>
              {mode === "text" && <TextArea rows={4} placeholder="Any text" aria-label="Text" value={text} onChange={(e) => setText(e.target.value)} />}
              {mode === "url" && <Input aria-label="URL" value={url} onChange={(e) => setUrl(e.target.value)} />}
              {mode === "wifi" && (
                <div className="space-y-2">
                  <Input placeholder="Network name (SSID)" value={ssid} onChange={(e) => setSsid(e.target.value)} />
                  {security !== "nopass" && <Input placeholder="Password" value={password} onChange={(e) => setPassword(e.target.value)} />}
                  <Select aria-label="Security" value={security} onChange={(e) => setSecurity(e.target.value as WifiSecurity)}>
                    <option value="WPA">WPA/WPA2</option>
                    <option value="WEP">WEP</option>
                    <option value="nopass">Open network</option>
                  </Select>
                </div>
              )}
              <div className="mt-3 flex flex-wrap items-center gap-3 text-sm">
                <label className="flex items-center gap-2">
                  Error correction
                  <Select aria-label="Error correction" value={level} onChange={(e) => setLevel(e.target.value as Level)}>
                    <option value="L">L (7%)</option>
                    <option value="M">M (15%)</option>
                    <option value="Q">Q (25%)</option>
                    <option value="H">H (30%)</option>
                  </Select>
                </label>
                <label className="flex items-center gap-2">
                  Size
                  <Input type="number" aria-label="Size" min={64} max={4096} step={64} value={size} onChange={(e) => setSize(Number(e.target.value))} />
                </label>
              </div>
              {generationError !== "" && <ErrorBox className="mt-3">{generationError}</ErrorBox>}
            </Card>
            <Card>
              {png ? (
                <div className="flex flex-col items-center gap-3">
                  <img src={png} alt="QR code" className={cx("max-w-[256px]", stale && "opacity-40")} />
                  {stale && (
                    <p className="text-sm text-gray-500" data-testid="qr-stale">
                      Previous code — not the current text
                    </p>
                  )}
                  <div className="flex gap-2">
                    <Button size="small" variant="secondary" icon={SaveIcon} disabled={!upToDate} onClick={() => void savePng().catch(() => undefined)}>
                      Save PNG
                    </Button>
                    <Button size="small" variant="secondary" icon={SaveIcon} disabled={!upToDate} onClick={() => void saveSvg().catch(() => undefined)}>
                      Save SVG
                    </Button>
                    <Button size="small" variant="secondary" icon={CopyIcon} disabled={!upToDate} onClick={() => copy(svg, "svg")}>
                      {copied === "svg" ? "Copied" : "Copy SVG"}
                    </Button>
                  </div>
                </div>
              ) : (
                <p className="text-sm text-gray-500">QR preview appears here</p>
              )}
            </Card>
          </div>
        </TabsContent>
        <TabsContent value="read">
          <Card className="mt-4">
            <FileDropZone onFiles={read} extensions={["png", "jpg", "jpeg", "webp", "gif", "bmp"]} multiple={false} filterName="Images" label="Drop an image containing a QR code" />
            {readError !== "" && <ErrorBox className="mt-3">{readError}</ErrorBox>}
            {decoded.length > 0 && (
              <div className="mt-4 space-y-2">
                <Heading level={3}>{codesFound(decoded.length)}</Heading>
                {decoded.map((entry, index) => (
                  <button
                    key={index}
                    type="button"
                    title="Click to copy"
                    data-testid="qr-decoded"
                    onClick={() => copy(entry, `d${index}`)}
                    className="block w-full break-all rounded border border-gray-300 p-2 text-left font-mono text-sm dark:border-line-strong"
                  >
                    {copied === `d${index}` ? "✓ copied" : entry}
                  </button>
                ))}
              </div>
            )}
          </Card>
        </TabsContent>
      </Tabs>
    </PageContainer>
  );
}
