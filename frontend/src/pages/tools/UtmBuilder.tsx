import { useEffect, useMemo, useRef, useState } from "react";
import QRCode from "qrcode";
import {
  Badge,
  Button,
  Card,
  ErrorBox,
  Heading,
  Input,
  PageContainer,
  PageHeader,
  Select,
  Switch,
  Tabs,
  TabsContent,
  TabsList,
  TabsTrigger,
  TextArea,
  cx,
  openExternal,
} from "@/components";
import { CheckIcon, CopyIcon, InfoIcon, SaveIcon, TrashIcon, WarningIcon } from "@/icons";
import { clipboard, dialog, invoke } from "@/platform";
import { usePrefill } from "@/providers/clipboardDetection";
import {
  UTM_FIELDS,
  buildLink,
  bulkCount,
  bulkRows,
  capMessage,
  channelGroup,
  checkLink,
  exportRows,
  linkParts,
  newId,
  parseLink,
  readOptions,
  readStore,
  recordLink,
  searchHistory,
  shownChecks,
  type BulkForm,
  type SpaceReplacement,
  type UtmKey,
  type UtmOptions,
  type UtmParams,
  type UtmStore,
} from "./rules/utm-builder";
import { usePersistentState } from "@/state/usePersistentState";

const STORE_KEY = "corvexa-utm";
const OPTIONS_KEY = "corvexa-utm-options";
const PIECE_COLOURS = ["text-cyan-500", "text-amber-500", "text-emerald-500", "text-violet-500", "text-rose-500"];
const SOURCE_SUGGESTIONS = ["google", "bing", "facebook", "instagram", "linkedin", "x", "youtube", "tiktok", "reddit", "newsletter", "partner", "github", "producthunt"];
const MEDIUM_SUGGESTIONS = ["cpc", "email", "social", "paid_social", "display", "organic", "referral", "affiliate", "video", "audio", "sms", "push", "qr", "print"];
const DESTINATION_PLACEHOLDER = "https://example.com/landing";

function storage(): Storage | null {
  try {
    return window.localStorage;
  } catch {
    return null;
  }
}
function readKey(key: string): string | null {
  try {
    return storage()?.getItem(key) ?? null;
  } catch {
    return null;
  }
}
function writeKey(key: string, value: unknown) {
  try {
    storage()?.setItem(key, JSON.stringify(value));
  } catch {
    // A full or unavailable storage only loses the saved state.
  }
}

// A rejection as the page shows it (the core rejects with its message text).
function failureText(error: unknown): string {
  if (typeof error === "string") return error;
  return error instanceof Error ? error.message : String(error);
}

// A label that flips to "Copied" for a while after its action.
function useFlash(ms: number): [string, (id: string) => void] {
  const [flashed, setFlashed] = useState("");
  const timer = useRef<ReturnType<typeof setTimeout> | undefined>(undefined);
  useEffect(() => () => clearTimeout(timer.current), []);
  return [
    flashed,
    (id: string) => {
      setFlashed(id);
      clearTimeout(timer.current);
      timer.current = setTimeout(() => setFlashed(""), ms);
    },
  ];
}

function ColouredLink({ link }: { link: string }) {
  const { base, pieces, fragment } = linkParts(link);
  return (
    <code className="block break-all font-mono text-sm" data-testid="utm-link">
      <span>{base}</span>
      {pieces.map((piece, i) => (
        <span key={i}>
          <span className="text-gray-400">{i === 0 ? "?" : "&"}</span>
          <span className={PIECE_COLOURS[i % PIECE_COLOURS.length]}>{piece}</span>
        </span>
      ))}
      {fragment ? <span className="text-gray-400">{fragment}</span> : null}
    </code>
  );
}

function UtmField({ fieldKey, value, onChange }: { fieldKey: UtmKey; value: string | undefined; onChange: (v: string) => void }) {
  const field = UTM_FIELDS.find((f) => f.key === fieldKey)!;
  const suggestions = fieldKey === "utm_source" ? SOURCE_SUGGESTIONS : fieldKey === "utm_medium" ? MEDIUM_SUGGESTIONS : null;
  const listId = suggestions ? `utm-suggest-${fieldKey}` : undefined;
  return (
    <>
      <Input
        fullWidth
        label={field.label + (field.required ? " *" : "")}
        placeholder={field.placeholder}
        helperText={field.hint}
        value={value ?? ""}
        list={listId}
        onChange={(e) => onChange(e.target.value)}
      />
      {suggestions ? (
        <datalist id={listId}>
          {suggestions.map((s) => (
            <option key={s} value={s} />
          ))}
        </datalist>
      ) : null}
    </>
  );
}

export default function UtmBuilder() {
  const prefill = usePrefill("utm-builder");
  const prefilled = useMemo(() => (prefill ? parseLink(prefill) : null), [prefill]);
  const [tab, setTab] = useState("builder");
  const [store, setStore] = useState<UtmStore>(() => readStore(readKey(STORE_KEY)));
  const [options, setOptions] = useState<UtmOptions>(() => readOptions(readKey(OPTIONS_KEY)));
  // Addresses and their query values can carry a credential: kept for the session only.
  const [destination, setDestination] = usePersistentState("utm-builder", "destination", () => prefilled?.base ?? "", { keep: "session", restore: !prefilled });
  const [params, setParams] = usePersistentState<UtmParams>("utm-builder", "params", () => (prefilled && Object.keys(prefilled.params).length ? prefilled.params : {}), { keep: "session", restore: !prefilled });
  const [extrasOpen, setExtrasOpen] = useState(false);
  const [parseOpen, setParseOpen] = useState(false);
  const [parseText, setParseText] = usePersistentState("utm-builder", "parseText", "", { keep: "session" });
  const [parseError, setParseError] = useState("");
  const [templateOpen, setTemplateOpen] = useState(false);
  const [templateName, setTemplateName] = useState("");
  const [chosenTemplate, setChosenTemplate] = useState("");
  const [qrShown, setQrShown] = useState(false);
  const [qr, setQr] = useState("");
  const [qrError, setQrError] = useState("");
  // A failed write must never look like a save: its text stays until the next attempt.
  const [qrSaveError, setQrSaveError] = useState("");
  const [csvError, setCsvError] = useState("");
  const [bulk, setBulk] = usePersistentState<BulkForm>("utm-builder", "bulk", { destination: "", campaign: "", sources: "", mediums: "", contents: "", terms: "" }, { keep: "session" });
  const [search, setSearch] = useState("");
  const [armed, setArmed] = useState(false);
  const [flashed, flash] = useFlash(1500);
  const [rowFlashed, rowFlash] = useFlash(1200);
  const armTimer = useRef<ReturnType<typeof setTimeout> | undefined>(undefined);

  useEffect(() => writeKey(OPTIONS_KEY, options), [options]);
  useEffect(() => () => clearTimeout(armTimer.current), []);

  const changeStore = (next: UtmStore) => {
    setStore(next);
    writeKey(STORE_KEY, next);
  };

  const built = useMemo(() => buildLink(destination, params, options), [destination, params, options]);
  const valid = built.url !== "" && !built.error;
  const checks = useMemo(() => shownChecks(checkLink(destination, params), options), [destination, params, options]);
  const source = params.utm_source ?? "";
  const medium = params.utm_medium ?? "";
  const group = source.trim() || medium.trim() ? channelGroup(source, medium, params.utm_campaign ?? "") : null;

  useEffect(() => {
    if (!qrShown || !valid) {
      setQr("");
      setQrError("");
      return;
    }
    let current = true;
    QRCode.toDataURL(built.url, { width: 200, margin: 2 })
      .then((data) => {
        if (current) {
          setQr(data);
          setQrError("");
        }
      })
      .catch((error: unknown) => {
        if (current) setQrError(failureText(error));
      });
    return () => {
      current = false;
    };
  }, [qrShown, valid, built.url]);

  const setParam = (key: UtmKey, value: string) => setParams((current) => ({ ...current, [key]: value }));

  const copyLink = async () => {
    await clipboard.writeText(built.url);
    flash("link");
    changeStore({ ...store, history: recordLink(store.history, { id: newId(), createdAt: Date.now(), url: built.url, baseUrl: destination, params }) });
  };

  const applyParse = () => {
    const parsed = parseLink(parseText);
    if (!parsed) {
      setParseError("Could not parse a URL from that text.");
      return;
    }
    setDestination(parsed.base);
    setParams(parsed.params);
    setParseOpen(false);
    setParseText("");
    setParseError("");
  };

  const saveTemplate = () => {
    changeStore({ ...store, templates: [...store.templates, { id: newId(), name: templateName.trim(), baseUrl: destination, params }] });
    setTemplateName("");
    setTemplateOpen(false);
  };

  const loadTemplate = (id: string) => {
    setChosenTemplate(id);
    const template = store.templates.find((t) => t.id === id);
    if (!template) return;
    if (template.baseUrl) setDestination(template.baseUrl);
    setParams((current) => ({ ...current, ...template.params }));
  };

  const saveQr = async () => {
    setQrSaveError("");
    try {
      const path = await dialog.save({ defaultPath: "utm-qr.png", filters: [{ name: "PNG", extensions: ["png"] }] });
      if (path) await invoke("write_base64_file", { path, data: qr.slice(qr.indexOf(",") + 1) });
    } catch (error) {
      setQrSaveError(failureText(error));
    }
  };

  const count = bulkCount(bulk);
  const rows = useMemo(() => bulkRows(bulk, options), [bulk, options]);
  const rowList = Array.isArray(rows) ? rows : [];

  const exportCsv = async () => {
    setCsvError("");
    try {
      const path = await dialog.save({ defaultPath: "utm-links.csv", filters: [{ name: "CSV", extensions: ["csv"] }] });
      if (path) await invoke("write_text_file", { path, content: exportRows(rowList, ",") });
    } catch (error) {
      setCsvError(failureText(error));
    }
  };

  const clearHistory = () => {
    if (armed) {
      clearTimeout(armTimer.current);
      setArmed(false);
      changeStore({ ...store, history: [] });
      return;
    }
    setArmed(true);
    armTimer.current = setTimeout(() => setArmed(false), 3000);
  };

  const listed = searchHistory(store.history, search);

  return (
    <PageContainer data-testid="utm-builder">
      <PageHeader title="UTM Link Builder" description="Build, validate and bulk-generate campaign links. Works fully offline." />
      <Tabs value={tab} onValueChange={setTab}>
        <TabsList>
          <TabsTrigger value="builder">Builder</TabsTrigger>
          <TabsTrigger value="bulk">Bulk</TabsTrigger>
          <TabsTrigger value="history">History</TabsTrigger>
        </TabsList>
        <TabsContent value="builder">
          <div className="mt-4 grid gap-4 lg:grid-cols-2">
            <div className="flex flex-col gap-4">
              <Card>
                <Heading level={4} className="mb-2">
                  Destination
                </Heading>
                <div className="flex flex-col gap-3">
                  <Input fullWidth label="Destination URL *" placeholder={DESTINATION_PLACEHOLDER} value={destination} onChange={(e) => setDestination(e.target.value)} />
                  {UTM_FIELDS.filter((f) => f.group === "basic").map((f) => (
                    <UtmField key={f.key} fieldKey={f.key} value={params[f.key]} onChange={(v) => setParam(f.key, v)} />
                  ))}
                </div>
              </Card>
              <Card>
                <button type="button" className="flex w-full items-center justify-between" aria-expanded={extrasOpen} onClick={() => setExtrasOpen(!extrasOpen)}>
                  <Heading level={4}>GA4 extras</Heading>
                  <span aria-hidden="true" className={cx("inline-block leading-none", extrasOpen && "rotate-180")}>
                    ▾
                  </span>
                </button>
                {extrasOpen ? (
                  <div className="mt-3 flex flex-col gap-3">
                    {UTM_FIELDS.filter((f) => f.group === "advanced").map((f) => (
                      <UtmField key={f.key} fieldKey={f.key} value={params[f.key]} onChange={(v) => setParam(f.key, v)} />
                    ))}
                  </div>
                ) : null}
              </Card>
              <Card>
                <Heading level={4} className="mb-2">
                  Conventions
                </Heading>
                <div className="flex flex-wrap items-center gap-4">
                  <Switch label="Force lowercase" checked={options.lowercase} onCheckedChange={(lowercase) => setOptions({ ...options, lowercase })} />
                  <Select
                    label="Spaces →"
                    value={options.spaceReplacement}
                    onChange={(e) => setOptions({ ...options, spaceReplacement: e.target.value as SpaceReplacement })}
                  >
                    <option value="_">_ underscore</option>
                    <option value="-">- hyphen</option>
                    <option value="none">keep spaces</option>
                  </Select>
                </div>
              </Card>
              <Card>
                <div className="flex flex-wrap gap-2">
                  <Button size="small" variant="secondary" onClick={() => setParseOpen(!parseOpen)}>
                    Parse from URL
                  </Button>
                  <Button
                    size="small"
                    variant="secondary"
                    onClick={() => {
                      setDestination("");
                      setParams({});
                    }}
                  >
                    Clear
                  </Button>
                  <Button size="small" variant="secondary" onClick={() => setTemplateOpen(!templateOpen)}>
                    Save as template
                  </Button>
                </div>
                {parseOpen ? (
                  <div className="mt-3 flex flex-col gap-2">
                    <TextArea rows={3} variant="code" placeholder="Paste a URL that already has utm_ params…" value={parseText} onChange={(e) => setParseText(e.target.value)} />
                    {parseError ? <ErrorBox>{parseError}</ErrorBox> : null}
                    <div className="flex gap-2">
                      <Button size="small" onClick={applyParse}>
                        Apply
                      </Button>
                      <Button
                        size="small"
                        variant="secondary"
                        onClick={() => {
                          setParseOpen(false);
                          setParseText("");
                          setParseError("");
                        }}
                      >
                        Cancel
                      </Button>
                    </div>
                  </div>
                ) : null}
                {templateOpen ? (
                  <div className="mt-3 flex items-end gap-2">
                    <Input label="Template name" placeholder="Spring sale" value={templateName} onChange={(e) => setTemplateName(e.target.value)} />
                    <Button size="small" disabled={!templateName.trim()} onClick={saveTemplate}>
                      Save
                    </Button>
                  </div>
                ) : null}
                <div className="mt-3 flex items-end gap-2">
                  <Select label="Templates" value={chosenTemplate} onChange={(e) => loadTemplate(e.target.value)}>
                    <option value="">Load a saved template…</option>
                    {store.templates.map((t) => (
                      <option key={t.id} value={t.id}>
                        {t.name}
                      </option>
                    ))}
                  </Select>
                  <Button
                    size="small"
                    variant="secondary"
                    icon={TrashIcon}
                    disabled={!chosenTemplate}
                    onClick={() => {
                      changeStore({ ...store, templates: store.templates.filter((t) => t.id !== chosenTemplate) });
                      setChosenTemplate("");
                    }}
                  >
                    Delete
                  </Button>
                </div>
              </Card>
            </div>
            <Card data-testid="utm-result">
              <Heading level={4} className="mb-2">
                Result
              </Heading>
              {built.error ? <ErrorBox>{built.error}</ErrorBox> : built.url ? <ColouredLink link={built.url} /> : null}
              {group ? (
                <Badge className="mt-2 inline-block" variant={group === "Unassigned" ? "warning" : "success"} data-testid="utm-channel">
                  GA4 channel: {group}
                </Badge>
              ) : null}
              <div className="mt-3 flex gap-2">
                <Button size="small" icon={flashed === "link" ? CheckIcon : CopyIcon} disabled={!valid} onClick={() => void copyLink().catch(() => undefined)}>
                  {flashed === "link" ? "Copied" : "Copy"}
                </Button>
                <Button size="small" variant="secondary" disabled={!valid} onClick={() => void openExternal(built.url)}>
                  Open
                </Button>
                <Button size="small" variant="secondary" disabled={!valid} onClick={() => setQrShown(!qrShown)}>
                  QR
                </Button>
              </div>
              {qrShown && valid ? (
                <div className="mt-3">
                  {qrError ? <ErrorBox>{qrError}</ErrorBox> : null}
                  {qr ? (
                    <div className="flex flex-col items-start gap-2">
                      <img src={qr} alt="UTM link QR code" width={200} />
                      <Button size="small" variant="secondary" icon={SaveIcon} onClick={() => void saveQr()}>
                        Save PNG
                      </Button>
                      {qrSaveError ? <ErrorBox data-testid="utm-qr-save-error">{qrSaveError}</ErrorBox> : null}
                    </div>
                  ) : null}
                </div>
              ) : null}
              <ul className="mt-3 space-y-1 text-sm" data-testid="utm-checks">
                {checks.map((item, i) => (
                  <li
                    key={i}
                    className={cx("flex items-start gap-1", item.level === "error" ? "text-red-500" : item.level === "warning" ? "text-amber-500" : "text-gray-500")}
                  >
                    {item.level === "info" ? <InfoIcon className="h-4 w-4 shrink-0" /> : <WarningIcon className="h-4 w-4 shrink-0" />}
                    {item.message}
                  </li>
                ))}
                {!checks.length && destination.trim() ? (
                  <li className="flex items-center gap-1 text-green-500">
                    <CheckIcon className="h-4 w-4" /> Looks good
                  </li>
                ) : null}
              </ul>
            </Card>
          </div>
        </TabsContent>
        <TabsContent value="bulk">
          <Card className="mt-4">
            <Heading level={4} className="mb-2">
              Bulk matrix
            </Heading>
            <div className="grid gap-3 lg:grid-cols-2">
              <Input fullWidth label="Destination URL *" placeholder={DESTINATION_PLACEHOLDER} value={bulk.destination} onChange={(e) => setBulk({ ...bulk, destination: e.target.value })} />
              <Input fullWidth label="Campaign name *" placeholder="spring_sale" value={bulk.campaign} onChange={(e) => setBulk({ ...bulk, campaign: e.target.value })} />
              {(
                [
                  ["sources", "Sources"],
                  ["mediums", "Mediums"],
                  ["contents", "Contents (optional)"],
                  ["terms", "Terms (optional)"],
                ] as const
              ).map(([key, label]) => (
                <label key={key} className="text-sm">
                  {label}
                  <TextArea rows={3} placeholder="One per line or comma-separated" value={bulk[key]} onChange={(e) => setBulk({ ...bulk, [key]: e.target.value })} aria-label={label} />
                </label>
              ))}
            </div>
            <p className="mt-2 text-sm" data-testid="bulk-count">
              {count} link{count === 1 ? "" : "s"} will be generated
            </p>
            {!Array.isArray(rows) ? <ErrorBox className="mt-2">{capMessage(rows.capped)}</ErrorBox> : null}
          </Card>
          {rowList.length ? (
            <Card className="mt-4">
              <div className="mb-2 flex gap-2">
                <Button
                  size="small"
                  variant="secondary"
                  onClick={() => void clipboard.writeText(rowList.map((r) => r.url).join("\n")).then(() => flash("all"))}
                >
                  {flashed === "all" ? "Copied" : "Copy all URLs"}
                </Button>
                <Button size="small" variant="secondary" onClick={() => void clipboard.writeText(exportRows(rowList, "\t")).then(() => flash("tsv"))}>
                  {flashed === "tsv" ? "Copied" : "Copy as TSV"}
                </Button>
                <Button size="small" variant="secondary" onClick={() => void exportCsv()}>
                  Export CSV
                </Button>
              </div>
              {csvError ? <ErrorBox className="mb-2" data-testid="utm-csv-error">{csvError}</ErrorBox> : null}
              <table className="w-full table-fixed text-sm" data-testid="bulk-table">
                <thead>
                  <tr className="text-left">
                    <th>Source</th>
                    <th>Medium</th>
                    <th>Content</th>
                    <th>Term</th>
                    <th className="w-1/2">URL</th>
                    <th />
                  </tr>
                </thead>
                <tbody>
                  {rowList.map((row, i) => (
                    <tr key={i}>
                      <td>{row.params.utm_source}</td>
                      <td>{row.params.utm_medium}</td>
                      <td>{row.params.utm_content}</td>
                      <td>{row.params.utm_term}</td>
                      <td className="truncate font-mono" title={row.error ? undefined : row.url}>
                        {row.error ? <span className="text-red-500">{row.error}</span> : row.url}
                      </td>
                      <td>
                        <Button size="small" variant="secondary" disabled={!row.url} onClick={() => void clipboard.writeText(row.url).then(() => rowFlash(`row-${i}`))}>
                          {rowFlashed === `row-${i}` ? "Copied" : "Copy"}
                        </Button>
                      </td>
                    </tr>
                  ))}
                </tbody>
              </table>
            </Card>
          ) : null}
        </TabsContent>
        <TabsContent value="history">
          <Card className="mt-4">
            <div className="mb-2 flex items-center justify-between">
              <Heading level={4}>History</Heading>
              {store.history.length ? (
                <Button size="small" variant={armed ? "danger" : "secondary"} onClick={clearHistory}>
                  {armed ? "Really clear?" : "Clear history"}
                </Button>
              ) : null}
            </div>
            <Input fullWidth placeholder="Search history…" value={search} onChange={(e) => setSearch(e.target.value)} />
            {!store.history.length ? (
              <p className="mt-2 text-sm">No links copied yet — links you copy from the Builder tab land here.</p>
            ) : !listed.length ? (
              <p className="mt-2 text-sm">No matches.</p>
            ) : (
              <ul className="mt-2 space-y-2">
                {listed.map((entry) => (
                  <li key={entry.id} className="flex items-center gap-2 text-sm">
                    <code className="min-w-0 flex-1 break-all font-mono">{entry.url}</code>
                    <span className="text-xs text-gray-500">{new Date(entry.createdAt).toLocaleString()}</span>
                    <Button size="small" variant="secondary" onClick={() => void clipboard.writeText(entry.url).then(() => rowFlash(entry.id))}>
                      {rowFlashed === entry.id ? "Copied" : "Copy"}
                    </Button>
                    <Button
                      size="small"
                      variant="secondary"
                      onClick={() => {
                        setDestination(entry.baseUrl);
                        setParams(entry.params);
                        setTab("builder");
                      }}
                    >
                      Load
                    </Button>
                    <Button size="small" variant="secondary" onClick={() => changeStore({ ...store, history: store.history.filter((e) => e.id !== entry.id) })}>
                      Delete
                    </Button>
                  </li>
                ))}
              </ul>
            )}
          </Card>
        </TabsContent>
      </Tabs>
    </PageContainer>
  );
}
