// The install dialog: source → candidates → results. The source is recognised by the core while the
// user types (250 ms after the last change; answers for older text are dropped), previewed, and the
// chosen candidates installed into the chosen roots through the skills store the page hands in.
import { useEffect, useRef, useState } from "react";
import { Button, Checkbox, Input, Label } from "@/components/forms";
import { Modal } from "@/components/Modal";
import { ErrorBox, NetworkTag } from "@/components/status";
import { dialog, invoke } from "@/platform";
import {
  describeSource,
  installedSkillLink,
  preselectedCandidates,
  sourceWithRef,
  type InstallOutcome,
  type InstallPreview,
  type InstallSource,
} from "./rules";

export const RECOGNITION_DELAY_MS = 250;

export interface InstallRoot {
  id: string;
  path: string;
  label: string;
  writable: boolean;
  installTarget: boolean;
}

export type ConflictPolicy = "skip" | "overwrite" | "rename";

/** What the dialog needs of the skills store. */
export interface InstallStore {
  roots: readonly InstallRoot[];
  busy: boolean;
  error: string | null;
  installSkills(source: InstallSource, paths: string[], rootIds: string[], conflict: ConflictPolicy): Promise<InstallOutcome[]>;
}

export interface InstallSkillDialogProps {
  open: boolean;
  onClose: () => void;
  initialSource?: string;
  autoPreview?: boolean;
  store: InstallStore;
  /** Follows the "Open" link of an installed outcome. */
  onOpen?: (link: string) => void;
}

type Detection =
  | { state: "idle" }
  | { state: "checking" }
  | { state: "ok"; source: InstallSource }
  | { state: "error"; message: string };

function errorText(error: unknown): string {
  return error instanceof Error ? error.message : String(error);
}

function toggle(list: string[], value: string): string[] {
  return list.includes(value) ? list.filter((v) => v !== value) : [...list, value];
}

export function InstallSkillDialog({ open, onClose, initialSource, autoPreview, store, onOpen }: InstallSkillDialogProps) {
  const [step, setStep] = useState<"source" | "candidates" | "results">("source");
  const [text, setText] = useState(initialSource ?? "");
  const [refText, setRefText] = useState("");
  const [detection, setDetection] = useState<Detection>({ state: "idle" });
  const [preview, setPreview] = useState<InstallPreview | null>(null);
  const [previewError, setPreviewError] = useState<string | null>(null);
  const [previewing, setPreviewing] = useState(false);
  const [selected, setSelected] = useState<string[]>([]);
  const [selectedRoots, setSelectedRoots] = useState<string[]>([]);
  const [conflict, setConflict] = useState<ConflictPolicy>("skip");
  const [outcomes, setOutcomes] = useState<InstallOutcome[] | null>(null);
  const [installing, setInstalling] = useState(false);
  const targets = store.roots.filter((root) => root.writable && root.installTarget);
  const previewStarted = useRef(false);

  const reset = () => {
    setStep("source");
    setText("");
    setRefText("");
    setDetection({ state: "idle" });
    setPreview(null);
    setPreviewError(null);
    setSelected([]);
    setSelectedRoots([]);
    setConflict("skip");
    setOutcomes(null);
    previewStarted.current = false;
  };
  const close = () => {
    reset();
    onClose();
  };

  useEffect(() => {
    if (open) setText(initialSource ?? "");
  }, [open, initialSource]);

  useEffect(() => {
    if (!open) return;
    const trimmed = text.trim();
    if (trimmed === "") {
      setDetection({ state: "idle" });
      return;
    }
    setDetection({ state: "checking" });
    let current = true;
    const timer = setTimeout(() => {
      invoke<InstallSource>("skills_parse_install_source", { input: trimmed }).then(
        (source) => current && setDetection({ state: "ok", source }),
        (error: unknown) => current && setDetection({ state: "error", message: errorText(error) }),
      );
    }, RECOGNITION_DELAY_MS);
    return () => {
      current = false;
      clearTimeout(timer);
    };
  }, [open, text]);

  const runPreview = async () => {
    if (detection.state !== "ok" || previewing) return;
    setPreviewing(true);
    setPreviewError(null);
    try {
      const result = await invoke<InstallPreview>("skills_preview_install", { source: sourceWithRef(detection.source, refText) });
      setPreview(result);
      setSelected(preselectedCandidates(result));
      setSelectedRoots(targets.map((root) => root.id));
      setStep("candidates");
    } catch (error) {
      setPreviewError(errorText(error));
    } finally {
      setPreviewing(false);
    }
  };

  useEffect(() => {
    if (open && autoPreview && step === "source" && detection.state === "ok" && !previewStarted.current) {
      previewStarted.current = true;
      void runPreview();
    }
  });

  const browse = async (directory: boolean) => {
    try {
      const chosen = await dialog.open(
        directory
          ? { directory: true, multiple: false }
          : { directory: false, multiple: false, filters: [{ name: "Archives", extensions: ["zip", "gz", "tgz"] }] },
      );
      if (typeof chosen === "string") setText(chosen);
    } catch {
      // A failed or cancelled dialog changes nothing.
    }
  };

  const install = async () => {
    if (!preview) return;
    setInstalling(true);
    const result = await store.installSkills(preview.source, selected, selectedRoots, conflict);
    setOutcomes(result);
    setStep("results");
    setInstalling(false);
  };

  const github = (step === "source" && detection.state === "ok" && detection.source.kind === "github") ||
    (step === "candidates" && preview?.source.kind === "github");
  const rootLabel = (id: string) => store.roots.find((root) => root.id === id)?.label ?? id;

  const footer =
    step === "source" ? (
      <>
        <Button variant="secondary" onClick={close}>Cancel</Button>
        {github && <NetworkTag />}
        <Button disabled={detection.state !== "ok" || previewing} onClick={() => void runPreview()}>
          {previewing ? "Loading…" : "Preview"}
        </Button>
      </>
    ) : step === "candidates" ? (
      <>
        <Button variant="secondary" onClick={() => setStep("source")}>Back</Button>
        {github && <NetworkTag />}
        <Button
          disabled={selected.length === 0 || selectedRoots.length === 0 || installing || store.busy}
          onClick={() => void install()}
        >
          {installing ? "Installing…" : selected.length > 0 ? `Install ${selected.length}` : "Install"}
        </Button>
      </>
    ) : (
      <>
        <Button variant="secondary" onClick={reset}>Install another</Button>
        <Button onClick={close}>Done</Button>
      </>
    );

  return (
    <Modal
      open={open}
      onClose={close}
      size="lg"
      title="Install a skill"
      description="From GitHub, a folder on this machine, or a .zip / .tar.gz archive."
      footer={footer}
    >
      {step === "source" && (
        <div className="flex flex-col gap-2">
          <Label htmlFor="install-source">Source</Label>
          <Input
            id="install-source"
            aria-label="Install source"
            fullWidth
            placeholder="anthropics/skills, a GitHub URL, a folder or a .zip"
            value={text}
            onChange={(event) => setText(event.target.value)}
          />
          <div className="flex gap-2">
            <Button variant="secondary" onClick={() => void browse(true)}>Browse folder…</Button>
            <Button variant="secondary" onClick={() => void browse(false)}>Browse archive…</Button>
          </div>
          <p className={detection.state === "error" ? "text-sm text-red-500" : "text-sm"} data-testid="install-detection">
            {detection.state === "idle" && "Paste a GitHub repo, a folder or an archive."}
            {detection.state === "checking" && "Checking…"}
            {detection.state === "error" && detection.message}
            {detection.state === "ok" && describeSource(detection.source)}
          </p>
          {detection.state === "ok" && detection.source.kind === "github" && (
            <>
              <Label htmlFor="install-ref">Branch, tag or commit</Label>
              <Input
                id="install-ref"
                aria-label="Branch, tag or commit"
                placeholder={detection.source.ref ?? "default branch"}
                value={refText}
                onChange={(event) => setRefText(event.target.value)}
              />
            </>
          )}
          {previewError && <ErrorBox>{previewError}</ErrorBox>}
        </div>
      )}
      {step === "candidates" && preview && (
        <div className="flex flex-col gap-3">
          <div>
            <h3 className="text-xs font-bold">SOURCE</h3>
            <p className="text-sm">
              {describeSource(preview.source)}
              {preview.resolvedRef && ` · ${preview.resolvedRef.refName} (${preview.resolvedRef.sha.slice(0, 7)})`}
            </p>
          </div>
          {preview.warnings.map((warning) => (
            <p key={warning} className="text-sm text-amber-500">{warning}</p>
          ))}
          <div className="flex items-center justify-between">
            <h3 className="text-xs font-bold">SKILLS ({preview.candidates.length})</h3>
            {preview.candidates.length > 0 && (
              <Button
                variant="secondary"
                size="small"
                onClick={() =>
                  setSelected(selected.length === preview.candidates.length ? [] : preview.candidates.map((c) => c.path))
                }
              >
                {selected.length === preview.candidates.length ? "Select none" : "Select all"}
              </Button>
            )}
          </div>
          <ul className="max-h-64 overflow-auto">
            {preview.candidates.length === 0 && <li className="text-sm">Nothing installable here.</li>}
            {preview.candidates.map((candidate) => (
              <li key={candidate.path} className="flex flex-col py-1">
                <Checkbox
                  aria-label={`Select ${candidate.name}`}
                  checked={selected.includes(candidate.path)}
                  onChange={() => setSelected(toggle(selected, candidate.path))}
                  label={
                    <span>
                      {candidate.name}{" "}
                      <span className="opacity-70">{candidate.path === "." ? "the whole source" : candidate.path}</span>
                    </span>
                  }
                />
                {candidate.description && <span className="line-clamp-2 text-xs opacity-80">{candidate.description}</span>}
              </li>
            ))}
          </ul>
          <h3 className="text-xs font-bold">INSTALL TO</h3>
          {targets.length === 0 && <p className="text-sm">No writable install folder was found for any enabled agent.</p>}
          {targets.map((root) => (
            <Checkbox
              key={root.id}
              aria-label={`Install to ${root.label}`}
              checked={selectedRoots.includes(root.id)}
              onChange={() => setSelectedRoots(toggle(selectedRoots, root.id))}
              label={`${root.label} — ${root.path}`}
            />
          ))}
          <fieldset className="flex flex-col gap-1">
            <legend className="text-xs font-bold">IF IT ALREADY EXISTS</legend>
            {(
              [
                ["skip", "Skip (keep the existing copy)"],
                ["overwrite", "Overwrite"],
                ["rename", "Keep both (rename the new copy)"],
              ] as const
            ).map(([value, label]) => (
              <label key={value} className="flex items-center gap-2 text-sm">
                <input type="radio" name="install-conflict" checked={conflict === value} onChange={() => setConflict(value)} />
                {label}
              </label>
            ))}
          </fieldset>
          {store.error && <ErrorBox>{store.error}</ErrorBox>}
        </div>
      )}
      {step === "results" && (
        <div className="flex flex-col gap-2">
          {store.error && <ErrorBox>{store.error}</ErrorBox>}
          {outcomes && outcomes.length === 0 && !store.error && <p className="text-sm">Nothing was installed.</p>}
          {outcomes?.map((outcome, index) => (
            <div key={index} className="flex items-center justify-between gap-2 text-sm">
              <div>
                <span>
                  {outcome.install?.dirName ?? outcome.candidatePath} → {rootLabel(outcome.rootId)}
                </span>
                {outcome.error && <p className="text-red-500">{outcome.error}</p>}
              </div>
              {outcome.ok && outcome.install ? (
                <a
                  href={installedSkillLink(outcome.install)}
                  onClick={(event) => {
                    event.preventDefault();
                    const link = installedSkillLink(outcome.install!);
                    close();
                    onOpen?.(link);
                  }}
                >
                  Open
                </a>
              ) : (
                <span>Failed</span>
              )}
            </div>
          ))}
        </div>
      )}
    </Modal>
  );
}
