import { useMemo, useState } from "react";
import { Button, Card, Input, PageContainer, PageHeader } from "@/components";
import { useCopyFlash } from "@/pages/copy";
import { useClipboardDetection } from "@/providers/clipboardDetection";
import { ID_KINDS, NANOID_ALPHABET, NO_TIMESTAMP, decodeTimestamp, describeDecoded, generateIds, type IdKind } from "./rules/id-generator";
import { usePersistentState } from "@/state/usePersistentState";

export default function IdGenerator() {
  const { consumePrefill } = useClipboardDetection();
  const [kind, setKind] = usePersistentState<IdKind>("id-generator", "kind", "uuid-v4", { keep: "disk" });
  const [count, setCount] = usePersistentState("id-generator", "count", 5, { keep: "disk" });
  const [nanoLength, setNanoLength] = usePersistentState("id-generator", "nanoLength", 21, { keep: "disk" });
  const [alphabet, setAlphabet] = usePersistentState("id-generator", "alphabet", "", { keep: "disk" });
  const [round, setRound] = useState(0);
  const [offered] = useState(() => consumePrefill("id-generator"));
  const [decodeInput, setDecodeInput] = usePersistentState("id-generator", "decodeInput", offered ?? "", { keep: "session", restore: offered === undefined });
  const [copied, copy] = useCopyFlash<number | "all">();

  // The round counter is a dependency only so that "Regenerate" makes a fresh list.
  const ids = useMemo(() => generateIds({ kind, count, nanoLength, alphabet }), [kind, count, nanoLength, alphabet, round]);
  const decoded = decodeTimestamp(decodeInput);
  const note = ID_KINDS.find((k) => k.key === kind)!.note;

  return (
    <PageContainer data-testid="id-generator">
      <PageHeader title="ID Generator" description="UUID v1/v4/v7, ULID and NanoID in bulk — plus timestamp extraction from sortable IDs" />
      <Card>
        <div className="mb-3 flex flex-wrap items-center gap-2">
          {ID_KINDS.map((k) => (
            <Button key={k.key} size="small" title={k.note} variant={k.key === kind ? "primary" : "secondary"} aria-pressed={k.key === kind} onClick={() => setKind(k.key)}>
              {k.label}
            </Button>
          ))}
          <span className="text-xs text-gray-500">{note}</span>
        </div>
        <div className="mb-3 flex flex-wrap items-end gap-3">
          <Input label="Count" type="number" min={1} max={1000} value={Number.isNaN(count) ? "" : count} onChange={(e) => setCount(e.target.valueAsNumber)} />
          {kind === "nanoid" ? (
            <>
              <Input label="Length" type="number" min={2} max={128} value={Number.isNaN(nanoLength) ? "" : nanoLength} onChange={(e) => setNanoLength(e.target.valueAsNumber)} />
              <Input aria-label="Custom alphabet" placeholder={`custom alphabet (default: ${NANOID_ALPHABET.slice(0, 24)}…)`} value={alphabet} onChange={(e) => setAlphabet(e.target.value)} />
            </>
          ) : null}
          <Button variant="secondary" onClick={() => setRound(round + 1)}>Regenerate</Button>
          <Button variant="secondary" onClick={() => copy("all", ids.join("\n"))}>{copied === "all" ? "Copied" : "Copy all"}</Button>
        </div>
        <ul data-testid="id-list" className="max-h-96 overflow-auto font-mono text-sm">
          {ids.map((id, i) => (
            <li key={i}>
              <button type="button" title="Click to copy" className="w-full px-2 py-0.5 text-left hover:bg-gray-500/10" onClick={() => copy(i, id)}>
                {copied === i ? "✓ copied" : id}
              </button>
            </li>
          ))}
        </ul>
      </Card>
      <Card title="Decode timestamp" className="mt-6">
        <Input aria-label="Decode timestamp" fullWidth className="font-mono" placeholder="Paste a UUID v1/v7 or ULID" value={decodeInput} onChange={(e) => setDecodeInput(e.target.value)} />
        {decodeInput.trim() ? (
          <p data-testid="id-decoded" className="mt-2 text-sm">
            {decoded ? describeDecoded(decoded) : NO_TIMESTAMP}
          </p>
        ) : null}
      </Card>
    </PageContainer>
  );
}
