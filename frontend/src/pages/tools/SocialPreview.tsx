import { useMemo, useState, type ReactNode } from "react";
import { Badge, Button, Card, ErrorBox, Heading, Input, PageContainer, PageHeader, cx } from "@/components";
import { SearchIcon } from "@/icons";
import { invoke } from "@/platform";
import { rejectionText } from "./rules/rejection";
import {
  PLATFORMS,
  buildChecks,
  buildModel,
  cut,
  imageSummary,
  platformNote,
  type Check,
  type PlatformId,
  type PreviewModel,
  type SocialImageProbe,
  type SocialMeta,
} from "./rules/social-preview";
import { usePersistentState } from "@/state/usePersistentState";

const statusBadge: Record<Check["status"], "success" | "warning" | "error" | "info"> = { pass: "success", warn: "warning", fail: "error", info: "info" };

function PreviewImage({ src, className, square }: { src?: string; className?: string; square?: boolean }) {
  const [failed, setFailed] = useState<string | undefined>(undefined);
  const frame = square ? "aspect-square" : "aspect-[1.91/1]";
  if (!src || failed === src) {
    return (
      <div className={cx(frame, "flex w-full items-center justify-center bg-gray-300 text-xs text-gray-600", className)} data-testid="image-placeholder">
        no og:image
      </div>
    );
  }
  return <img src={src} alt="" className={cx(frame, "w-full object-cover", className)} onError={() => setFailed(src)} data-testid="preview-image" />;
}

function Favicon({ src, size }: { src: string; size: number }) {
  const [failed, setFailed] = useState(false);
  if (!src || failed) return <span className="inline-block bg-gray-300" style={{ width: size, height: size }} />;
  return <img src={src} alt="" width={size} height={size} onError={() => setFailed(true)} />;
}

function Lines({ n, children, className }: { n: number; children: ReactNode; className?: string }) {
  return (
    <div className={className} style={{ display: "-webkit-box", WebkitLineClamp: n, WebkitBoxOrient: "vertical", overflow: "hidden" }}>
      {children}
    </div>
  );
}

function PlatformCard({ id, m }: { id: PlatformId; m: PreviewModel }) {
  switch (id) {
    case "x": {
      const title = cut(m.twitterTitle ?? m.ogTitle ?? (m.htmlTitle || m.domain), 70);
      const image = m.twitterImage ?? m.ogImage;
      if (m.twitterCard === "summary") {
        return (
          <div className="flex overflow-hidden rounded-xl border border-gray-700 bg-black text-white">
            <div className="w-[129px] shrink-0">
              <PreviewImage src={image} square />
            </div>
            <div className="p-3 text-sm">
              <div className="text-gray-400">{m.domain}</div>
              <div>{title}</div>
              <Lines n={2} className="text-gray-400">
                {m.twitterDescription ?? m.ogDescription}
              </Lines>
            </div>
          </div>
        );
      }
      return (
        <div>
          <div className="relative overflow-hidden rounded-xl">
            <PreviewImage src={image} />
            <span className="absolute bottom-2 left-2 rounded bg-black/70 px-1 text-xs text-white">{title}</span>
          </div>
          <div className="mt-1 text-xs text-gray-500">From {m.domain}</div>
        </div>
      );
    }
    case "bluesky":
      return (
        <div className="overflow-hidden rounded-lg border">
          <PreviewImage src={m.image} />
          <div className="p-2 text-sm">
            <div className="font-semibold">{cut(m.title, 90)}</div>
            <Lines n={2} className="text-gray-500">
              {m.description}
            </Lines>
            <div className="mt-1 border-t pt-1 text-xs text-gray-500">{m.domain}</div>
          </div>
        </div>
      );
    case "facebook":
      return (
        <div className="overflow-hidden border bg-gray-100 text-black">
          <PreviewImage src={m.image} />
          <div className="p-2 text-sm">
            <div className="text-xs uppercase text-gray-500">{m.domain}</div>
            <div className="truncate font-semibold">{cut(m.title, 88)}</div>
            <div className="truncate text-gray-500">{m.description}</div>
          </div>
        </div>
      );
    case "linkedin":
      return (
        <div className="overflow-hidden rounded border">
          <PreviewImage src={m.image} />
          <div className="p-2 text-sm">
            <div className="truncate font-semibold">{cut(m.title, 100)}</div>
            <div className="text-xs text-gray-500">{m.domain}</div>
          </div>
        </div>
      );
    case "discord":
      return (
        <div className="max-w-[432px] rounded border-l-4 bg-[#2b2d31] p-3 text-sm text-gray-200" style={{ borderLeftColor: m.themeColor ?? "#1e1f22" }}>
          {m.ogSiteName ? <div className="text-xs text-gray-400">{m.ogSiteName}</div> : null}
          <div className="font-semibold text-[#00a8fc]">{cut(m.title, 90)}</div>
          <Lines n={3}>{m.description}</Lines>
          <PreviewImage src={m.image} className="mt-2 rounded" />
        </div>
      );
    case "slack":
      return (
        <div className="border-l-4 border-gray-400 pl-3 text-sm">
          <div className="flex items-center gap-1 text-xs font-semibold">
            <Favicon src={m.favicon} size={16} />
            {m.siteName}
          </div>
          <div className="font-semibold text-[#1264a3]">{cut(m.title, 90)}</div>
          <Lines n={3}>{m.description}</Lines>
          <PreviewImage src={m.image} className="mt-1 max-w-[360px] rounded" />
        </div>
      );
    case "reddit":
      return (
        <div className="rounded border p-2 text-sm">
          <div className="font-semibold">{cut(m.title, 120)}</div>
          <div className="text-xs text-gray-500">{m.domain} ↗</div>
          <div className="relative mt-1 overflow-hidden rounded">
            <PreviewImage src={m.image} />
            <span className="absolute bottom-1 right-1 rounded-full bg-black/70 px-2 text-xs text-white">{m.domain}</span>
          </div>
        </div>
      );
    case "whatsapp":
      return (
        <div className="ml-auto max-w-[340px] rounded-lg bg-[#d9fdd3] p-1 text-sm text-black">
          <div className="overflow-hidden rounded bg-[#f0f2f5]">
            <PreviewImage src={m.image} />
            <div className="p-2">
              <Lines n={2} className="font-semibold">
                {m.title}
              </Lines>
              <Lines n={2} className="text-gray-600">
                {m.description}
              </Lines>
              <div className="text-xs text-gray-500">{m.domain}</div>
            </div>
          </div>
          <div className="break-all px-1 text-xs text-[#027eb5]">{m.finalUrl}</div>
        </div>
      );
    case "telegram":
      return (
        <div className="max-w-[360px] rounded-lg bg-white p-2 text-sm text-black">
          <div className="break-all text-[#3390ec]">{m.finalUrl}</div>
          <div className="mt-1 border-l-2 border-[#3390ec] pl-2">
            <div className="font-semibold text-[#3390ec]">{m.siteName}</div>
            <div className="font-semibold">{cut(m.title, 90)}</div>
            <Lines n={3}>{m.description}</Lines>
            <PreviewImage src={m.image} className="mt-1 rounded" />
          </div>
        </div>
      );
    case "google":
      return (
        <div className="text-sm">
          <div className="flex items-center gap-2">
            <span className="flex h-7 w-7 items-center justify-center rounded-full bg-gray-100">
              <Favicon src={m.favicon} size={18} />
            </span>
            <div>
              <div>{m.siteName}</div>
              <div className="text-xs text-gray-500">{m.finalUrl}</div>
            </div>
          </div>
          <div className="text-lg text-[#1a0dab]">{cut(m.htmlTitle || m.title, 60)}</div>
          <Lines n={2} className="text-gray-600">
            {m.metaDescription ?? m.description ?? "No description available for this page."}
          </Lines>
        </div>
      );
  }
}

function BestPractices({ checks }: { checks: Check[] }) {
  const count = (status: Check["status"]) => checks.filter((c) => c.status === status).length;
  const fails = count("fail");
  const warns = count("warn");
  const infos = count("info");
  return (
    <Card data-testid="best-practices">
      <Heading level={4} className="mb-2">
        Best Practices
      </Heading>
      <div className="mb-2 flex flex-wrap gap-1">
        {fails ? <Badge variant="error">{fails} missing</Badge> : null}
        {warns ? <Badge variant="warning">{warns} warnings</Badge> : null}
        <Badge variant="success">{count("pass")} ok</Badge>
        {infos ? <Badge variant="info">{infos} tips</Badge> : null}
      </div>
      {!fails && !warns ? <p className="mb-2 text-sm">Everything looks good — this URL is ready to share.</p> : null}
      <ul className="space-y-2 text-sm">
        {checks.map((check, i) => (
          <li key={`${check.id}-${i}`} data-testid={`check-${check.id}`}>
            <Badge size="sm" variant={statusBadge[check.status]}>
              {check.status}
            </Badge>{" "}
            <strong>{check.label}</strong> <span>{check.detail}</span>
          </li>
        ))}
      </ul>
    </Card>
  );
}

export default function SocialPreview() {
  const [url, setUrl] = usePersistentState("social-preview", "url", "", { keep: "session" });
  const [loading, setLoading] = useState(false);
  const [error, setError] = useState("");
  const [result, setResult] = useState<SocialMeta | null>(null);
  const [probe, setProbe] = useState<SocialImageProbe | null>(null);
  const [shown, setShown] = useState<Set<PlatformId>>(() => new Set(PLATFORMS.map((p) => p.id)));
  const [tagsOpen, setTagsOpen] = useState(false);

  const model = useMemo(() => (result ? buildModel(result) : null), [result]);
  const checks = useMemo(() => (model ? buildChecks(model, probe) : []), [model, probe]);

  const run = async () => {
    if (!url.trim() || loading) return;
    setLoading(true);
    setError("");
    setProbe(null);
    try {
      const meta = await invoke<SocialMeta>("fetch_social_meta", { url: url.trim() });
      setResult(meta);
      const image = buildModel(meta).image;
      if (image) {
        invoke<SocialImageProbe>("probe_social_image", { url: image }).then(setProbe, () => undefined);
      }
    } catch (failure) {
      setResult(null);
      setError(rejectionText(failure, "Failed to fetch URL"));
    } finally {
      setLoading(false);
    }
  };

  const allShown = shown.size === PLATFORMS.length;
  const toggle = (id: PlatformId) =>
    setShown((current) => {
      const next = new Set(current);
      if (next.has(id)) next.delete(id);
      else next.add(id);
      return next;
    });
  const summary = imageSummary(probe);

  return (
    <PageContainer maxWidth="2xl" data-testid="social-preview">
      <PageHeader
        title="Social Preview"
        description="See how a link unfurls on X, Bluesky, Facebook, Discord and more — and whether its meta tags follow best practices."
      />
      <Card className="mb-4">
        <div className="flex items-end gap-2">
          <div className="flex-1">
            <Input
              fullWidth
              aria-label="URL to preview"
              placeholder="https://example.com/blog/my-post"
              value={url}
              onChange={(e) => setUrl(e.target.value)}
              onKeyDown={(e) => {
                if (e.key === "Enter") void run();
              }}
            />
          </div>
          <Button icon={SearchIcon} loading={loading} disabled={!url.trim()} onClick={() => void run()}>
            Preview
          </Button>
        </div>
        {error ? (
          <ErrorBox className="mt-3" data-testid="social-error">
            {error}
          </ErrorBox>
        ) : null}
      </Card>
      {model && result ? (
        <div className="flex flex-col gap-4 2xl:flex-row">
          <div className="min-w-0 flex-1">
            <div className="mb-3 flex flex-wrap gap-1">
              <Button
                size="small"
                variant={allShown ? "primary" : "secondary"}
                onClick={() => setShown(allShown ? new Set() : new Set(PLATFORMS.map((p) => p.id)))}
              >
                All
              </Button>
              {PLATFORMS.map((p) => (
                <Button key={p.id} size="small" variant="secondary" className={cx(!shown.has(p.id) && "opacity-50")} onClick={() => toggle(p.id)}>
                  <span className="mr-1 inline-block h-2 w-2 rounded-full" style={{ background: p.colour }} />
                  {p.name}
                </Button>
              ))}
            </div>
            {shown.size === 0 ? (
              <p className="text-sm">All platforms hidden — toggle one above.</p>
            ) : (
              <div className="grid gap-4 lg:grid-cols-2">
                {PLATFORMS.filter((p) => shown.has(p.id)).map((p) => {
                  const note = platformNote(p.id, model);
                  return (
                    <div key={p.id} data-testid={`card-${p.id}`}>
                      <div className="mb-1 flex items-center gap-2 text-sm font-semibold">
                        <span className="inline-block h-2 w-2 rounded-full" style={{ background: p.colour }} />
                        {p.name}
                        {note ? <span className="text-xs font-normal text-gray-500">{note}</span> : null}
                      </div>
                      <PlatformCard id={p.id} m={model} />
                    </div>
                  );
                })}
              </div>
            )}
            <Card className="mt-4">
              <button type="button" className="flex w-full items-center justify-between" onClick={() => setTagsOpen(!tagsOpen)} aria-expanded={tagsOpen}>
                <Heading level={4}>Meta Tags ({result.tags.length})</Heading>
                <span aria-hidden="true" className={cx("inline-block leading-none", tagsOpen && "rotate-180")}>
                  ▾
                </span>
              </button>
              {tagsOpen ? (
                <table className="mt-2 w-full text-sm" data-testid="meta-tags">
                  <tbody>
                    <tr>
                      <td className="pr-3 font-semibold">Final URL</td>
                      <td className="break-all">{result.finalUrl}</td>
                    </tr>
                    <tr>
                      <td className="pr-3 font-semibold">HTTP status</td>
                      <td>{result.status}</td>
                    </tr>
                    {summary ? (
                      <tr>
                        <td className="pr-3 font-semibold">og:image</td>
                        <td>{summary}</td>
                      </tr>
                    ) : null}
                    {result.tags.length ? (
                      result.tags.map((tag, i) => (
                        <tr key={i}>
                          <td className="pr-3 font-semibold">{tag.key}</td>
                          <td className="break-all">{tag.content}</td>
                        </tr>
                      ))
                    ) : (
                      <tr>
                        <td colSpan={2}>No social meta tags found on this page.</td>
                      </tr>
                    )}
                  </tbody>
                </table>
              ) : null}
            </Card>
          </div>
          <div className="2xl:sticky 2xl:top-4 2xl:w-[340px] 2xl:self-start">
            <BestPractices checks={checks} />
          </div>
        </div>
      ) : !error ? (
        <p className="text-sm text-gray-500">Enter a URL to fetch its Open Graph / Twitter Card tags and preview the link embed per platform.</p>
      ) : null}
    </PageContainer>
  );
}
