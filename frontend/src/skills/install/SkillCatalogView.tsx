// The Catalog tab: the merged catalog with search, source and tag filters, a refresh of the index
// and an install action per entry, which opens the install dialog with the entry's source and
// previews it at once.
import { useEffect, useRef, useState } from "react";
import { Button, Input } from "@/components/forms";
import { ErrorBox, NetworkTag, Tag } from "@/components/status";
import { InstallSkillDialog, type InstallStore } from "./InstallSkillDialog";
import { catalogEntrySource, filterCatalog, offeredTags, type CatalogEntry } from "./rules";

export interface CatalogResponse {
  entries: CatalogEntry[];
  sources: { id: string; repo: string; ref: string; sha: string | null; license: string | null }[];
  generatedAt: string;
  refreshedAt: string | null;
  fromCache: boolean;
}

/** What the tab needs of the skills store. */
export interface CatalogStore extends InstallStore {
  catalog: CatalogResponse | null;
  catalogLoading: boolean;
  loadCatalog(refresh?: boolean): Promise<void>;
}

export const PLACEHOLDER_CARDS = 6;

export function catalogDate(value: string | null): string {
  if (!value) return "never";
  const date = new Date(value);
  if (Number.isNaN(date.getTime())) return value;
  return date.toLocaleDateString(undefined, { year: "numeric", month: "short", day: "numeric" });
}

function toggle(list: string[], value: string): string[] {
  return list.includes(value) ? list.filter((v) => v !== value) : [...list, value];
}

export function SkillCatalogView({ store, onOpen }: { store: CatalogStore; onOpen?: (link: string) => void }) {
  const requested = useRef(false);
  const [search, setSearch] = useState("");
  const [sources, setSources] = useState<string[]>([]);
  const [tags, setTags] = useState<string[]>([]);
  const [installing, setInstalling] = useState<CatalogEntry | null>(null);

  useEffect(() => {
    if (requested.current) return;
    requested.current = true;
    void store.loadCatalog(false);
  }, [store]);

  const catalog = store.catalog;
  const entries = catalog?.entries ?? [];
  const shown = filterCatalog(entries, search, sources, tags);
  const header = catalog
    ? `Bundled index generated ${catalogDate(catalog.generatedAt)} · refreshed ${catalogDate(catalog.refreshedAt)}`
    : store.catalogLoading
      ? "Loading catalog…"
      : "Catalog not loaded.";

  return (
    <div className="flex flex-col gap-3">
      <div className="flex items-center justify-between gap-2">
        <p className="text-sm">{header}</p>
        <div className="flex items-center gap-2">
          {catalog && <span className="text-sm">{`${shown.length} of ${entries.length}`}</span>}
          <NetworkTag />
          <Button variant="secondary" disabled={store.catalogLoading} onClick={() => void store.loadCatalog(true)}>
            {store.catalogLoading ? "Refreshing…" : "Refresh index"}
          </Button>
        </div>
      </div>
      {store.error && <ErrorBox>{store.error}</ErrorBox>}
      <Input
        aria-label="Search catalog"
        placeholder="Search catalog…"
        value={search}
        onChange={(event) => setSearch(event.target.value)}
      />
      {catalog && catalog.sources.length > 0 && (
        <div className="flex flex-wrap gap-1">
          {catalog.sources.map((source) => (
            <Button
              key={source.id}
              size="small"
              variant={sources.includes(source.id) ? "primary" : "secondary"}
              aria-pressed={sources.includes(source.id)}
              onClick={() => setSources(toggle(sources, source.id))}
            >
              {source.id}
            </Button>
          ))}
          {offeredTags(entries).map((tag) => (
            <Button
              key={tag}
              size="small"
              variant={tags.includes(tag) ? "primary" : "secondary"}
              aria-pressed={tags.includes(tag)}
              onClick={() => setTags(toggle(tags, tag))}
            >
              {`#${tag}`}
            </Button>
          ))}
        </div>
      )}
      {!catalog && store.catalogLoading && (
        <div className="grid grid-cols-2 gap-2">
          {Array.from({ length: PLACEHOLDER_CARDS }, (_, i) => (
            <div key={i} data-testid="catalog-placeholder" className="h-24 animate-pulse rounded-md bg-current/10" />
          ))}
        </div>
      )}
      {catalog && entries.length === 0 && (
        <div>
          <h3 className="font-bold">The catalog is empty</h3>
          <p className="text-sm">Neither the bundled index nor the local caches list any skills.</p>
        </div>
      )}
      {catalog && entries.length > 0 && shown.length === 0 && <p className="text-sm">Nothing matches these filters.</p>}
      <div className="grid grid-cols-2 gap-2">
        {shown.map((entry) => (
          <article key={entry.id} className="flex flex-col gap-1 rounded-md border p-3">
            <div className="flex items-center justify-between gap-2">
              <h3 className="font-bold">{entry.displayName}</h3>
              <Tag title={entry.repo}>{entry.sourceId}</Tag>
            </div>
            <p className="line-clamp-3 text-sm">{entry.description || "No description."}</p>
            {entry.license && <p className="text-xs opacity-70">{entry.license}</p>}
            {entry.installed.length > 0 ? <Tag tone="success">Installed</Tag> : entry.installedByName ? <Tag>Name exists</Tag> : null}
            <Button fullWidth onClick={() => setInstalling(entry)}>
              Install to…
            </Button>
          </article>
        ))}
      </div>
      <InstallSkillDialog
        open={installing !== null}
        onClose={() => setInstalling(null)}
        initialSource={installing ? catalogEntrySource(installing) : undefined}
        autoPreview
        store={store}
        onOpen={onOpen}
      />
    </div>
  );
}
