import { useEffect, useMemo, useState } from "react";
import { Badge, Button, Card, ErrorBox, GridLayout, Heading, Input, PageContainer, PageHeader, TextArea } from "@/components";
import { CopyIcon } from "@/icons";
import { clipboard } from "@/platform";
import { usePrefill } from "@/providers/clipboardDetection";
import {
  algorithmClass,
  algorithmOf,
  decodeToken,
  isUnsigned,
  resignToken,
  SAMPLE_TOKEN,
  splitToken,
  TIME_CLAIMS,
  timeBadge,
  verifyToken,
  weakSecret,
  type Verification,
} from "./rules/jwt-debugger";
import { usePersistentState } from "@/state/usePersistentState";

const badgeVariant = { expired: "error", valid: "success", "not yet valid": "warning" } as const;

function Claims({ payload }: { payload: unknown }) {
  if (typeof payload !== "object" || payload === null) return <pre className="font-mono text-sm">{JSON.stringify(payload)}</pre>;
  return (
    <table className="w-full text-sm">
      <tbody>
        {Object.entries(payload as Record<string, unknown>).map(([claim, value]) => {
          const label = TIME_CLAIMS[claim];
          const badge = label && typeof value === "number" ? timeBadge(claim, value, Date.now()) : null;
          return (
            <tr key={claim} data-testid={`claim-${claim}`}>
              <td className="py-1 pr-3 align-top font-mono text-xs">
                {claim}
                {label ? <div className="text-gray-500">{label}</div> : null}
              </td>
              <td className="font-mono text-xs">
                {JSON.stringify(value)}
                {label && typeof value === "number" ? ` → ${new Date(value * 1000).toLocaleString()} ` : null}
                {badge ? <Badge variant={badgeVariant[badge]}>{badge}</Badge> : null}
              </td>
            </tr>
          );
        })}
      </tbody>
    </table>
  );
}

export default function JwtDebugger() {
  const prefill = usePrefill("jwt-debugger");
  const [token, setToken] = usePersistentState("jwt-debugger", "token", () => prefill ?? SAMPLE_TOKEN, { keep: "session", restore: prefill === undefined });
  const [secret, setSecret] = usePersistentState("jwt-debugger", "secret", "", { keep: "session" });
  const [publicKey, setPublicKey] = usePersistentState("jwt-debugger", "publicKey", "", { keep: "session" });
  const [verification, setVerification] = useState<Verification | null>(null);
  const [payloadEdit, setPayloadEdit] = useState("");
  const [resignError, setResignError] = useState("");
  const [copied, setCopied] = useState(false);
  const decoded = useMemo(() => decodeToken(token), [token]);

  useEffect(() => {
    if (decoded.kind === "ok") setPayloadEdit(JSON.stringify(decoded.payload, null, 2));
  }, [decoded]);
  useEffect(() => setVerification(null), [token, secret, publicKey]);

  const alg = decoded.kind === "ok" ? algorithmOf(decoded.header) : "";
  const kind = algorithmClass(alg);
  const parts = splitToken(token);
  const copy = () =>
    void clipboard.writeText(token).then(() => {
      setCopied(true);
      setTimeout(() => setCopied(false), 1200);
    });
  const resign = async () => {
    setResignError("");
    if (decoded.kind !== "ok") return;
    try {
      setToken(await resignToken(decoded.header, payloadEdit, secret));
    } catch (error) {
      setResignError(error instanceof Error ? error.message : String(error));
    }
  };

  return (
    <PageContainer>
      <PageHeader title="JWT Debugger" description="Decode, verify and re-sign JSON Web Tokens — nothing leaves your machine" />
      <Card className="mb-4">
        <div className="flex items-center justify-between">
          <Heading level={3}>Token</Heading>
          <Button size="small" variant="secondary" icon={CopyIcon} onClick={copy}>{copied ? "Copied" : "Copy"}</Button>
        </div>
        <TextArea aria-label="Token" className="font-mono" rows={4} placeholder="Paste a JWT" value={token} onChange={(e) => setToken(e.target.value)} />
        {parts.length === 3 ? (
          <div data-testid="token-parts" className="mt-2 break-all font-mono text-xs">
            <span className="text-red-500">{parts[0]}</span><span className="text-gray-500">.</span>
            <span className="text-purple-500">{parts[1]}</span><span className="text-gray-500">.</span>
            <span className="text-cyan-500">{parts[2]}</span>
          </div>
        ) : null}
      </Card>
      {decoded.kind === "error" && token.trim() !== "" ? <ErrorBox role="alert" className="mb-4">{decoded.message}</ErrorBox> : null}
      {decoded.kind === "ok" ? (
        <>
          <GridLayout className="mb-4">
            <Card>
              <Heading level={3}>Header</Heading>
              <pre className="font-mono text-sm">{JSON.stringify(decoded.header, null, 2)}</pre>
              {isUnsigned(alg) ? <p className="text-sm text-red-500">⚠ alg:none — this token is unsigned. Never accept it in production.</p> : null}
              {weakSecret(decoded.header, secret) ? <p className="text-sm text-yellow-600">Secret is shorter than 32 bytes — weak for HS256.</p> : null}
            </Card>
            <Card>
              <Heading level={3}>Payload</Heading>
              <Claims payload={decoded.payload} />
            </Card>
          </GridLayout>
          <GridLayout>
            <Card>
              <Heading level={3}>Verify signature — {alg || "?"}</Heading>
              {kind === "hmac" ? <Input aria-label="HMAC secret" placeholder="HMAC secret" fullWidth value={secret} onChange={(e) => setSecret(e.target.value)} /> : null}
              {kind === "public-key" ? <TextArea aria-label="Public key" rows={5} className="font-mono" placeholder={"-----BEGIN PUBLIC KEY-----\n… (SPKI PEM)"} value={publicKey} onChange={(e) => setPublicKey(e.target.value)} /> : null}
              {kind === "other" ? <p className="text-sm">Algorithm {alg || "(none)"} can&apos;t be verified here.</p> : null}
              <div className="mt-2 flex items-center gap-2">
                <Button disabled={kind === "other"} onClick={() => void verifyToken(token, secret, publicKey).then(setVerification)}>Verify</Button>
                {verification?.kind === "valid" ? <Badge variant="success">signature valid</Badge> : null}
                {verification?.kind === "invalid" ? <Badge variant="error">invalid — {verification.reason}</Badge> : null}
              </div>
              <p className="mt-2 text-xs text-gray-500">Expiry is ignored during signature verification so you can debug expired tokens.</p>
            </Card>
            <Card>
              <Heading level={3}>Edit &amp; re-sign{kind === "hmac" ? "" : " (HS only)"}</Heading>
              <TextArea aria-label="Payload to sign" className="font-mono" rows={7} disabled={kind !== "hmac"} value={payloadEdit} onChange={(e) => setPayloadEdit(e.target.value)} />
              {resignError ? <p role="alert" className="text-sm text-red-500">{resignError}</p> : null}
              <div className="mt-2 flex items-center gap-2">
                <Button disabled={kind !== "hmac" || secret === ""} onClick={() => void resign()}>Re-sign with secret</Button>
                {kind === "hmac" && secret === "" ? <span className="text-xs text-gray-500">enter the HMAC secret above</span> : null}
              </div>
            </Card>
          </GridLayout>
        </>
      ) : null}
    </PageContainer>
  );
}
