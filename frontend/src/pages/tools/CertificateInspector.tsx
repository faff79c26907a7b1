import { useState, type ReactNode } from "react";
import {
  AutoGrid,
  Button,
  Card,
  ErrorBox,
  Heading,
  Input,
  Label,
  PageContainer,
  PageHeader,
  Tabs,
  TabsContent,
  TabsList,
  TabsTrigger,
  Tag,
  TextArea,
} from "@/components";
import { copyText } from "@/pages/copy";
import { invoke } from "@/platform";
import { useClipboardDetection } from "@/providers/clipboardDetection";
import { CopyCode } from "./network/CopyCode";
import { InfoTiles } from "./network/InfoTiles";
import {
  DEFAULT_DOMAIN,
  EXPIRY_COLOURS,
  SAMPLE_CERTIFICATE,
  certificateDate,
  chainLabel,
  expiryClass,
  failureText,
  inspectionPort,
  validityText,
  type CertificateInfo,
  type DomainInspection,
} from "./rules/certificate-decoder";
import { usePersistentState } from "@/state/usePersistentState";

function Row({ label, children }: { label: string; children: ReactNode }) {
  return (
    <p className="text-sm">
      <strong>{label}</strong> {children}
    </p>
  );
}

function ParsedCertificate({ info }: { info: CertificateInfo }) {
  const days = info.validity.daysUntilExpiry;
  const ext = info.extensions;
  return (
    <div className="mt-4" data-testid="certificate-result">
      <div className="mb-2 flex items-center justify-between">
        <Heading level={4}>Certificate Information</Heading>
        <Button size="small" variant="secondary" onClick={() => void copyText(JSON.stringify(info, null, 2))}>
          Copy JSON
        </Button>
      </div>
      <AutoGrid minWidth="280px">
        <Card variant="outlined" title="Subject">
          <Row label="Common Name:">{info.subject.commonName}</Row>
          {info.subject.organization !== undefined ? <Row label="Organization:">{info.subject.organization}</Row> : null}
          {info.subject.organizationalUnit !== undefined ? <Row label="Organizational Unit:">{info.subject.organizationalUnit}</Row> : null}
          {info.subject.country !== undefined ? <Row label="Country:">{info.subject.country}</Row> : null}
          {info.subject.state !== undefined ? <Row label="State:">{info.subject.state}</Row> : null}
          {info.subject.locality !== undefined ? <Row label="Locality:">{info.subject.locality}</Row> : null}
        </Card>
        <Card variant="outlined" title="Issuer">
          <Row label="Common Name:">{info.issuer.commonName}</Row>
          {info.issuer.organization !== undefined ? <Row label="Organization:">{info.issuer.organization}</Row> : null}
          {info.issuer.country !== undefined ? <Row label="Country:">{info.issuer.country}</Row> : null}
        </Card>
        <Card variant="outlined" title="Validity">
          <Row label="Valid From:">{certificateDate(info.validity.notBefore)}</Row>
          <Row label="Valid Until:">{certificateDate(info.validity.notAfter)}</Row>
          <Row label="Status:">
            <span style={{ color: EXPIRY_COLOURS[expiryClass(days)] }} data-testid="certificate-status">
              {validityText(days)}
            </span>
          </Row>
        </Card>
        <Card variant="outlined" title="Key Information">
          <Row label="Algorithm:">{info.keyInfo.algorithm}</Row>
          <Row label="Key Size:">{info.keyInfo.keySize} bits</Row>
          <Row label="Signature Algorithm:">{info.signatureAlgorithm}</Row>
        </Card>
        <Card variant="outlined" title="Fingerprints">
          <Row label="SHA1:">
            <CopyCode text={info.fingerprints.sha1} />
          </Row>
          <Row label="SHA256:">
            <CopyCode text={info.fingerprints.sha256} />
          </Row>
        </Card>
        {ext ? (
          <Card variant="outlined" title="Extensions">
            {ext.keyUsage ? <Row label="Key Usage:">{ext.keyUsage.join(", ")}</Row> : null}
            {ext.extKeyUsage ? <Row label="Extended Key Usage:">{ext.extKeyUsage.join(", ")}</Row> : null}
            {ext.subjectAltNames ? <Row label="Subject Alt Names:">{ext.subjectAltNames.join(", ")}</Row> : null}
            {ext.basicConstraints !== undefined ? <Row label="Basic Constraints:">{ext.basicConstraints}</Row> : null}
          </Card>
        ) : null}
      </AutoGrid>
    </div>
  );
}

function Mark({ ok }: { ok: boolean }) {
  return <span>{ok ? "✅" : "❌"}</span>;
}

function Inspection({ result }: { result: DomainInspection }) {
  const v = result.validationResults;
  return (
    <div className="mt-4" data-testid="inspection-result">
      <Heading level={4} className="mb-2">
        Certificate Chain for {result.domain}:{result.port}
      </Heading>
      <AutoGrid minWidth="280px">
        <Card variant="outlined" title="Connection Information">
          <Row label="Protocol:">{result.connectionInfo.protocol}</Row>
          <Row label="Cipher Suite:">{result.connectionInfo.cipher}</Row>
          <Row label="Key Exchange:">{result.connectionInfo.keyExchange}</Row>
          <Row label="Security Status:">{result.connectionInfo.isSecure ? "🔒 Secure" : "⚠️ Insecure"}</Row>
        </Card>
        <Card variant="outlined" title="Validation Results">
          <p className="text-sm">
            <Mark ok={v.domainMatch} /> Domain Match
          </p>
          <p className="text-sm">
            <Mark ok={v.chainValid} /> Chain Valid
          </p>
          <p className="text-sm">
            <Mark ok={!v.expired} /> Not Expired
          </p>
          <p className="text-sm">{v.selfSigned ? "⚠️ Self-Signed" : "✅ CA Signed"}</p>
        </Card>
      </AutoGrid>
      {result.certificates.map((cert, index) => {
        const days = cert.validity.daysUntilExpiry;
        return (
          <Card key={index} variant="outlined" className="mt-3" title={chainLabel(index)} data-testid="chain-entry">
            <Row label="Subject:">{cert.subject.commonName}</Row>
            <Row label="Issuer:">{cert.issuer.commonName}</Row>
            <Row label="Valid Until:">
              <span style={{ color: EXPIRY_COLOURS[expiryClass(days)] }}>
                {certificateDate(cert.validity.notAfter)}({days} days)
              </span>
            </Row>
            <Row label="Key Info:">
              {cert.keyInfo.algorithm} {cert.keyInfo.keySize} bits
            </Row>
            {cert.extensions?.subjectAltNames ? (
              <div className="flex flex-wrap items-center gap-1 text-sm">
                <strong>Subject Alt Names:</strong>
                {cert.extensions.subjectAltNames.map((name) => (
                  <Tag key={name}>{name}</Tag>
                ))}
              </div>
            ) : null}
          </Card>
        );
      })}
    </div>
  );
}

const INFO_TILES = [
  ["📜 X.509 Certificates", "Standard format for public key certificates used in TLS/SSL and other protocols."],
  ["🏛️ Certificate Authorities", "Trusted entities that issue digital certificates to verify identity and establish secure connections."],
  ["🔗 Certificate Chains", "Series of certificates linking end-entity certificate to trusted root CA through intermediate CAs."],
  ["🤝 TLS Handshake", "Protocol establishing secure connection, including certificate validation and key exchange."],
] as const;

export default function CertificateInspector() {
  const { consumePrefill } = useClipboardDetection();
  const [tab, setTab] = useState("parse");
  const [offered] = useState(() => consumePrefill("certificate-inspector"));
  const [pem, setPem] = usePersistentState("certificate-inspector", "pem", offered ?? "", { keep: "session", restore: offered === undefined });
  const [parsed, setParsed] = useState<CertificateInfo | null>(null);
  const [parseError, setParseError] = useState("");
  const [domain, setDomain] = usePersistentState("certificate-inspector", "domain", DEFAULT_DOMAIN, { keep: "disk" });
  const [portText, setPortText] = usePersistentState("certificate-inspector", "portText", "443", { keep: "disk" });
  const [inspection, setInspection] = useState<DomainInspection | null>(null);
  const [inspectError, setInspectError] = useState("");
  const [busy, setBusy] = useState(false);

  const parse = async () => {
    setParseError("");
    setParsed(null);
    if (pem.trim() === "") {
      setParseError("Please enter a certificate");
      return;
    }
    try {
      setParsed(await invoke<CertificateInfo>("parse_certificate", { pem }));
    } catch (failure) {
      setParseError(failureText(failure, "Failed to parse certificate"));
    }
  };

  const inspect = async () => {
    setInspectError("");
    setInspection(null);
    setBusy(true);
    try {
      const host = domain.trim();
      if (host === "") {
        setInspectError("Please enter a domain name");
        return;
      }
      const port = inspectionPort(portText);
      if ("error" in port) {
        setInspectError(port.error);
        return;
      }
      setInspection(await invoke<DomainInspection>("inspect_domain", { domain: host, port: port.port }));
    } catch (failure) {
      setInspectError(failureText(failure, "Failed to inspect domain"));
    } finally {
      setBusy(false);
    }
  };

  return (
    <PageContainer data-testid="certificate-inspector">
      <PageHeader title="Certificate Inspector" description="Parse SSL/TLS certificates and inspect domain certificate chains" />
      <Tabs value={tab} onValueChange={setTab}>
        <TabsList>
          <TabsTrigger value="parse">Parse Certificate</TabsTrigger>
          <TabsTrigger value="domain">Domain Inspection</TabsTrigger>
        </TabsList>
        <TabsContent value="parse">
          <Card className="mb-4" title="Certificate Parser">
            <div className="mb-1 flex items-center justify-between">
              <Label htmlFor="certificate-pem">PEM Certificate:</Label>
              <div className="flex gap-2">
                <Button size="small" variant="secondary" onClick={() => setPem(SAMPLE_CERTIFICATE)}>
                  Load Example
                </Button>
                <Button size="small" variant="secondary" onClick={() => setPem("")}>
                  Clear
                </Button>
              </div>
            </div>
            <TextArea
              id="certificate-pem"
              variant="code"
              rows={10}
              placeholder="Paste your PEM-encoded certificate here..."
              value={pem}
              onChange={(e) => setPem(e.target.value)}
            />
            <Button className="mt-3" fullWidth onClick={() => void parse()}>
              Parse Certificate
            </Button>
            {parseError ? <ErrorBox className="mt-3">{parseError}</ErrorBox> : null}
            {parsed ? <ParsedCertificate info={parsed} /> : null}
          </Card>
        </TabsContent>
        <TabsContent value="domain">
          <Card className="mb-4" title="Domain Certificate Inspection">
            <div className="grid grid-cols-1 gap-3 md:grid-cols-[1fr_10rem]">
              <Input label="Domain Name" fullWidth placeholder={`e.g., ${DEFAULT_DOMAIN}`} value={domain} onChange={(e) => setDomain(e.target.value)} />
              <Input label="Port" type="number" placeholder="443" value={portText} onChange={(e) => setPortText(e.target.value)} />
            </div>
            <Button className="mt-3" fullWidth loading={busy} onClick={() => void inspect()}>
              Inspect Domain
            </Button>
            {inspectError ? <ErrorBox className="mt-3">{inspectError}</ErrorBox> : null}
            {inspection ? <Inspection result={inspection} /> : null}
          </Card>
        </TabsContent>
      </Tabs>
      <InfoTiles title="Certificate & SSL Information" tiles={INFO_TILES} />
    </PageContainer>
  );
}
