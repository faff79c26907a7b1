// Where an installed skill came from and the update controls: the Provenance tab of a skill's page
// and the controls beside the Installed tab's filters. Both act through the skills store.
import { Button } from "@/components/forms";
import { NetworkTag, Tag } from "@/components/status";
import { byteSizeText, type UpdateInfo } from "./rules";

export interface Provenance {
  source: string;
  ref?: string;
  treeSha?: string;
  installedAt: string;
  updatedAt: string;
}

export interface ProvenanceInstall {
  id: string;
  path: string;
  provenance?: Provenance | null;
  treeHash: string;
  modifiedAt: string;
  files: number;
  bytes: number;
}

/** What the controls need of the skills store. */
export interface UpdateStore {
  busy: boolean;
  updates: readonly UpdateInfo[];
  checkingUpdates: boolean;
  checkUpdates(): Promise<void>;
  updateSkill(installId: string): Promise<unknown>;
  updateAll(): Promise<void>;
}

function localTime(value: string): string {
  const date = new Date(value);
  return Number.isNaN(date.getTime()) ? value : date.toLocaleString();
}

function CheckButton({ store }: { store: UpdateStore }) {
  return (
    <Button variant="secondary" disabled={store.busy || store.checkingUpdates} onClick={() => void store.checkUpdates()}>
      {store.checkingUpdates ? "Checking…" : "Check for updates"}
    </Button>
  );
}

export function InstalledUpdateControls({ store }: { store: UpdateStore }) {
  const changed = store.updates.filter((update) => update.changed).length;
  return (
    <div className="flex items-center gap-2">
      <CheckButton store={store} />
      <NetworkTag />
      {changed > 0 && (
        <>
          <Tag tone="info">{`Update available (${changed})`}</Tag>
          <Button disabled={store.busy} onClick={() => void store.updateAll()}>
            Update all
          </Button>
        </>
      )}
    </div>
  );
}

function Row({ label, value }: { label: string; value: string }) {
  return (
    <div className="flex gap-2 text-sm">
      <dt className="w-24 font-bold">{label}</dt>
      <dd>{value}</dd>
    </div>
  );
}

export function ProvenancePanel({ install, store }: { install: ProvenanceInstall; store: UpdateStore }) {
  const provenance = install.provenance ?? null;
  const update = store.updates.find((u) => u.installId === install.id && u.changed);
  return (
    <div className="flex flex-col gap-2">
      <dl className="flex flex-col gap-1">
        {provenance ? (
          <>
            <Row label="Source" value={provenance.source} />
            {provenance.ref && <Row label="Ref" value={provenance.ref} />}
            {provenance.treeSha && <Row label="Tree SHA" value={provenance.treeSha.slice(0, 12)} />}
            <Row label="Installed" value={localTime(provenance.installedAt)} />
            <Row label="Updated" value={localTime(provenance.updatedAt)} />
          </>
        ) : (
          <>
            <p className="text-sm">Not installed by Corvexa.</p>
            <Row label="Path" value={install.path} />
          </>
        )}
        <Row label="Tree hash" value={install.treeHash.slice(0, 12)} />
        <Row label="Modified" value={localTime(install.modifiedAt)} />
        <Row label="Files" value={String(install.files)} />
        <Row label="Size" value={byteSizeText(install.bytes)} />
      </dl>
      {provenance?.source.startsWith("github:") && (
        <div className="flex items-center gap-2">
          <CheckButton store={store} />
          <NetworkTag />
          {update && (
            <>
              <span className="text-sm">
                {"Update available"}
                {update.latestSha ? ` → ${update.latestSha.slice(0, 7)}` : ""}
              </span>
              <Button disabled={store.busy} onClick={() => void store.updateSkill(install.id)}>
                Update
              </Button>
            </>
          )}
        </div>
      )}
    </div>
  );
}
