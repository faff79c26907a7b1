import { useState } from "react";
import {
  AutoGrid,
  Badge,
  Button,
  Card,
  CodeBlock,
  ErrorBox,
  Heading,
  InlineCode,
  Input,
  PageContainer,
  PageHeader,
  Select,
  StatItem,
  Tabs,
  TabsContent,
  TabsList,
  TabsTrigger,
} from "@/components";
import { invoke } from "@/platform";
import { CopyCode } from "./network/CopyCode";
import {
  DNS_PRESETS,
  EXAMPLE_DOMAIN,
  RECORD_TYPES,
  badgeColour,
  contactRows,
  distinctTypes,
  failureText,
  formatTtl,
  lookupArgs,
  noRecordsText,
  whoisDate,
  type DnsLookupResult,
  type WhoisResult,
} from "./rules/dns-lookup";
import { usePersistentState } from "@/state/usePersistentState";

function TypeBadge({ type }: { type: string }) {
  return (
    <span className="rounded px-2 py-0.5 font-mono text-xs font-bold text-white" style={{ backgroundColor: badgeColour(type) }}>
      {type}
    </span>
  );
}

export default function DnsLookup() {
  const [tab, setTab] = useState("lookup");
  const [domain, setDomain] = usePersistentState("dns-lookup", "domain", EXAMPLE_DOMAIN, { keep: "disk" });
  const [recordType, setRecordType] = usePersistentState("dns-lookup", "recordType", "A", { keep: "disk" });
  const [nameserver, setNameserver] = usePersistentState("dns-lookup", "nameserver", "", { keep: "disk" });
  const [dns, setDns] = useState<DnsLookupResult | null>(null);
  const [whois, setWhois] = useState<WhoisResult | null>(null);
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState("");

  const lookup = async () => {
    setError("");
    setDns(null);
    setBusy(true);
    try {
      if (domain.trim() === "") {
        setError("Please enter a domain name");
        return;
      }
      setDns(await invoke<DnsLookupResult>("dns_lookup", lookupArgs(domain, recordType, nameserver)));
    } catch (failure) {
      setError(failureText(failure, "Failed to perform DNS lookup"));
    } finally {
      setBusy(false);
    }
  };

  const lookupWhois = async () => {
    setError("");
    setWhois(null);
    setBusy(true);
    try {
      if (domain.trim() === "") {
        setError("Please enter a domain name");
        return;
      }
      setWhois(await invoke<WhoisResult>("whois_lookup", { domain }));
    } catch (failure) {
      setError(failureText(failure, "Failed to perform WHOIS lookup"));
    } finally {
      setBusy(false);
    }
  };

  const domainField = (
    <Input label="Domain Name" fullWidth placeholder={EXAMPLE_DOMAIN} value={domain} onChange={(e) => setDomain(e.target.value)} />
  );
  const contacts = whois ? contactRows(whois.contacts) : [];

  return (
    <PageContainer data-testid="dns-lookup">
      <PageHeader title="DNS Lookup & WHOIS" description="Perform DNS record lookups and WHOIS queries for domain analysis" />
      <Tabs value={tab} onValueChange={setTab}>
        <TabsList>
          <TabsTrigger value="lookup">DNS Lookup</TabsTrigger>
          <TabsTrigger value="whois">WHOIS Lookup</TabsTrigger>
          <TabsTrigger value="tools">DNS Tools</TabsTrigger>
        </TabsList>
        <TabsContent value="lookup">
          <Card className="mb-4" title="DNS Record Lookup">
            <div className="grid grid-cols-1 gap-3 md:grid-cols-3">
              {domainField}
              <Select label="Record Type" fullWidth value={recordType} onChange={(e) => setRecordType(e.target.value)}>
                {RECORD_TYPES.map((t) => (
                  <option key={t.value} value={t.value}>
                    {t.label}
                  </option>
                ))}
              </Select>
              <Input
                label="Custom Nameserver (optional)"
                fullWidth
                placeholder={DNS_PRESETS[0].primary}
                helperText="Leave empty to use system default"
                value={nameserver}
                onChange={(e) => setNameserver(e.target.value)}
              />
            </div>
            <div className="mt-2 flex flex-wrap items-center gap-2 text-sm">
              <span>Quick Select:</span>
              {DNS_PRESETS.map((preset) => (
                <Button key={preset.name} size="small" variant="secondary" disabled={preset.primary === ""} onClick={() => setNameserver(preset.primary)}>
                  {preset.name}
                </Button>
              ))}
            </div>
            <Button className="mt-3" size="large" icon="🔍" loading={busy} onClick={() => void lookup()}>
              Lookup DNS Records
            </Button>
            {error ? <ErrorBox className="mt-3">{error}</ErrorBox> : null}
          </Card>
          {dns ? (
            <Card className="mb-4" data-testid="dns-result">
              <Heading level={3}>DNS Records for {dns.domain}</Heading>
              <p className="my-2 text-sm opacity-80">
                Query time: {dns.queryTime}ms · Nameserver: {dns.nameservers.join(", ")}
              </p>
              <div className="mb-3 grid grid-cols-2 gap-3">
                <StatItem value={dns.records.length} label="Records Found" color="blue" />
                <StatItem value={distinctTypes(dns.records)} label="Record Types" color="green" />
              </div>
              {dns.records.length === 0 ? (
                <p className="text-center text-sm">{noRecordsText(recordType, dns.domain)}</p>
              ) : (
                dns.records.map((record, index) => (
                  <Card key={index} variant="outlined" className="mb-2" data-testid="dns-record">
                    <div className="flex items-center gap-3 text-sm">
                      <TypeBadge type={record.type} />
                      <span>TTL: {formatTtl(record.ttl)}</span>
                      {record.priority !== undefined ? <span>Priority: {record.priority}</span> : null}
                    </div>
                    <p className="mt-1 text-sm">
                      <strong>Name:</strong> <InlineCode>{record.name}</InlineCode>
                    </p>
                    <p className="text-sm">
                      <strong>Value:</strong> <CopyCode text={record.value} />
                    </p>
                  </Card>
                ))
              )}
            </Card>
          ) : null}
        </TabsContent>
        <TabsContent value="whois">
          <Card className="mb-4" title="WHOIS Lookup">
            {domainField}
            <Button className="mt-3" size="large" icon="🔍" loading={busy} onClick={() => void lookupWhois()}>
              WHOIS Lookup
            </Button>
            {error ? <ErrorBox className="mt-3">{error}</ErrorBox> : null}
          </Card>
          {whois ? (
            <div className="mb-4" data-testid="whois-result">
              <Heading level={3} className="mb-2">
                WHOIS Information for {whois.domain}
              </Heading>
              <AutoGrid minWidth="280px">
                <Card variant="outlined" title="Registration Details">
                  <p className="text-sm">
                    <strong>Domain:</strong> {whois.domain}
                  </p>
                  <p className="text-sm">
                    <strong>Registrar:</strong> {whois.registrar ?? "Not available"}
                  </p>
                  <p className="text-sm">
                    <strong>Registration Date:</strong> {whoisDate(whois.registrationDate)}
                  </p>
                  <p className="text-sm">
                    <strong>Expiration Date:</strong> {whoisDate(whois.expirationDate)}
                  </p>
                </Card>
                <Card variant="outlined" title="Name Servers">
                  {whois.nameservers.length === 0 ? (
                    <p className="text-sm">Not available</p>
                  ) : (
                    whois.nameservers.map((server) => (
                      <p key={server} className="text-sm">
                        <CopyCode text={server} />
                      </p>
                    ))
                  )}
                </Card>
                <Card variant="outlined" title="Domain Status">
                  {whois.status.length === 0 ? (
                    <p className="text-sm">Not available</p>
                  ) : (
                    <div className="flex flex-wrap gap-1">
                      {whois.status.map((code) => (
                        <Badge key={code} variant="info" size="sm">
                          {code}
                        </Badge>
                      ))}
                    </div>
                  )}
                </Card>
                {contacts.length > 0 ? (
                  <Card variant="outlined" title="Contact Information">
                    {contacts.map(([label, value]) => (
                      <p key={label} className="text-sm">
                        <strong>{label}</strong> {value}
                      </p>
                    ))}
                  </Card>
                ) : null}
              </AutoGrid>
              {whois.raw !== "" ? (
                <Card className="mt-3" title="Raw WHOIS" collapsible defaultCollapsed>
                  <CodeBlock copyable>{whois.raw}</CodeBlock>
                </Card>
              ) : null}
            </div>
          ) : null}
        </TabsContent>
        <TabsContent value="tools">
          <Card className="mb-4" title="DNS Record Type Guide">
            <AutoGrid minWidth="300px">
              {RECORD_TYPES.filter((t) => t.value !== "ALL").map((t) => (
                <div key={t.value} className="rounded border border-gray-500/30 p-3">
                  <TypeBadge type={t.value} />
                  <Heading level={5} className="mt-1">
                    {t.label.split(" - ")[1]}
                  </Heading>
                  <p className="text-sm opacity-80">{t.description}</p>
                </div>
              ))}
            </AutoGrid>
          </Card>
          <Card title="Public DNS Servers">
            <div className="grid grid-cols-2 gap-3">
              {DNS_PRESETS.filter((p) => p.primary !== "").map((preset) => (
                <div key={preset.name} className="rounded border border-gray-500/30 p-3 text-sm">
                  <strong>{preset.name}</strong>
                  <p>
                    Primary: <CopyCode text={preset.primary} />
                  </p>
                  <p>
                    Secondary: <CopyCode text={preset.secondary} />
                  </p>
                </div>
              ))}
            </div>
          </Card>
        </TabsContent>
      </Tabs>
    </PageContainer>
  );
}
