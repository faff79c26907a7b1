import { useEffect, useRef, useState } from "react";
import { toPng } from "html-to-image";
import { Button, Card, Checkbox, ErrorBox, Input, PageContainer, PageHeader, Select, TextArea, cx, sanitizeHtml } from "@/components";
import { CopyIcon, SaveIcon } from "@/icons";
import { dialog, invoke } from "@/platform";
import { highlightCode } from "./code-screenshot/highlight";
import { errorText } from "./image-tools/images";
import { BACKGROUNDS, CLIPBOARD_FAILURE, LANGUAGES, SAMPLE_CODE, THEMES, backgroundOf, base64Of, bytesOf } from "./rules/code-screenshot";
import { usePersistentState } from "@/state/usePersistentState";

const CHECKERBOARD = "repeating-conic-gradient(#ddd 0% 25%, #fff 0% 50%) 0 0 / 8px 8px";

export default function CodeScreenshot() {
  const [code, setCode] = usePersistentState("code-screenshot", "code", SAMPLE_CODE, { keep: "disk" });
  const [language, setLanguage] = usePersistentState("code-screenshot", "language", "typescript", { keep: "disk" });
  const [theme, setTheme] = usePersistentState("code-screenshot", "theme", "github-dark", { keep: "disk" });
  const [background, setBackground] = usePersistentState("code-screenshot", "background", "ocean", { keep: "disk" });
  const [padding, setPadding] = usePersistentState("code-screenshot", "padding", 48, { keep: "disk" });
  const [chrome, setChrome] = usePersistentState("code-screenshot", "chrome", true, { keep: "disk" });
  const [title, setTitle] = usePersistentState("code-screenshot", "title", "", { keep: "disk" });
  const [highlighted, setHighlighted] = useState("");
  // Whether the newest change is still being highlighted: the picture then still shows the last one.
  const [rendering, setRendering] = useState(true);
  const [error, setError] = useState("");
  const [toast, setToast] = useState("");
  const frame = useRef<HTMLDivElement>(null);
  const serial = useRef(0);
  const toastTimer = useRef<ReturnType<typeof setTimeout> | undefined>(undefined);

  useEffect(() => {
    const mine = ++serial.current;
    setRendering(true);
    highlightCode(code, language, theme)
      .then((html) => {
        if (mine !== serial.current) return;
        setHighlighted(sanitizeHtml(html));
        setError("");
      })
      .catch((e: unknown) => {
        if (mine === serial.current) setError(errorText(e));
      })
      .finally(() => {
        if (mine === serial.current) setRendering(false);
      });
  }, [code, language, theme]);
  useEffect(() => () => clearTimeout(toastTimer.current), []);

  const show = (text: string) => {
    setToast(text);
    clearTimeout(toastTimer.current);
    toastTimer.current = setTimeout(() => setToast(""), 1500);
  };
  const exportPng = () => {
    if (!frame.current) throw new Error("Nothing to export");
    return toPng(frame.current, { pixelRatio: 2, cacheBust: true });
  };
  const save = async () => {
    try {
      const dataUrl = await exportPng();
      const path = await dialog.save({ defaultPath: "code.png", filters: [{ name: "PNG", extensions: ["png"] }] });
      if (!path) return;
      await invoke("write_base64_file", { path, data: base64Of(dataUrl) });
      show("Saved");
    } catch (e) {
      setError(errorText(e));
    }
  };
  const copy = async () => {
    try {
      const blob = new Blob([bytesOf(await exportPng())], { type: "image/png" });
      await navigator.clipboard.write([new ClipboardItem({ "image/png": blob })]);
      show("Copied image");
    } catch {
      setError(CLIPBOARD_FAILURE);
    }
  };

  return (
    <PageContainer data-testid="code-screenshot">
      <PageHeader title="Code Screenshot" description="Beautiful syntax-highlighted images of your code for docs, slides and social" />
      <Card className="mb-4">
        <div className="mb-3 flex flex-wrap items-center gap-3">
          <Select size="small" aria-label="Language" value={language} onChange={(e) => setLanguage(e.target.value)}>
            {LANGUAGES.map((name) => (
              <option key={name} value={name}>
                {name}
              </option>
            ))}
          </Select>
          <Select size="small" aria-label="Theme" value={theme} onChange={(e) => setTheme(e.target.value)}>
            {THEMES.map((name) => (
              <option key={name} value={name}>
                {name}
              </option>
            ))}
          </Select>
          <div className="flex gap-1">
            {BACKGROUNDS.map((b) => (
              <button
                key={b.id}
                type="button"
                title={b.id}
                aria-label={`Background ${b.id}`}
                aria-pressed={b.id === background}
                onClick={() => setBackground(b.id)}
                className={cx("h-7 w-7 rounded", b.id === background ? "outline outline-2 outline-offset-1 outline-accent" : "")}
                style={{ background: b.id === "none" ? CHECKERBOARD : b.background }}
              />
            ))}
          </div>
          <label className="flex items-center gap-2 text-sm">
            Padding
            <input type="range" min={16} max={128} value={padding} aria-label="Padding" onChange={(e) => setPadding(Number(e.target.value))} />
          </label>
          <Checkbox label="Window chrome" checked={chrome} onChange={(e) => setChrome(e.target.checked)} />
          {chrome && <Input placeholder="window title (optional)" aria-label="Window title" value={title} onChange={(e) => setTitle(e.target.value)} />}
          <div className="ml-auto flex items-center gap-2">
            {toast && (
              <span className="text-sm text-green-600 dark:text-green-400" data-testid="toast">
                {toast}
              </span>
            )}
            <Button variant="secondary" size="small" icon={CopyIcon} onClick={() => void copy()}>
              Copy
            </Button>
            <Button size="small" icon={SaveIcon} onClick={() => void save()}>
              Save PNG
            </Button>
          </div>
        </div>
        <TextArea className="font-mono" rows={8} spellCheck={false} placeholder="Paste code here" aria-label="Code" value={code} onChange={(e) => setCode(e.target.value)} />
      </Card>
      {error && <ErrorBox className="mb-4">{error}</ErrorBox>}
      {/* The preview takes the page's whole width, the page's own margins included, so that it
          scrolls only for a picture wider than the page; one that fits is centred. */}
      <div className="-mx-6 overflow-x-auto" aria-busy={rendering}>
        <div className="mx-auto w-fit">
          <div ref={frame} data-testid="code-frame" className="inline-block" style={{ background: backgroundOf(background), padding }}>
            <div className="min-w-[320px] overflow-hidden rounded-[0.75rem]" style={{ boxShadow: "0 20px 60px rgba(0,0,0,0.35)" }}>
              {chrome && (
                <div className="flex items-center gap-2 px-4 py-3" style={{ background: "#2d2d2d" }}>
                  {["#ff5f57", "#febc2e", "#28c840"].map((colour) => (
                    <span key={colour} className="h-3 w-3 rounded-full" style={{ background: colour }} />
                  ))}
                  {title && <span className="ml-3 text-xs font-medium text-gray-300">{title}</span>}
                </div>
              )}
              <div
                data-testid="code-highlighted"
                className="[&_pre]:m-0 [&_pre]:p-5 [&_pre]:font-mono [&_pre]:text-[13px] [&_pre]:leading-relaxed"
                dangerouslySetInnerHTML={{ __html: highlighted }}
              />
            </div>
          </div>
        </div>
      </div>
    </PageContainer>
  );
}
