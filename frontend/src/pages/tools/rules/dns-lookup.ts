// Rules of the DNS and WHOIS page: the record types offered with their colours, the public
// resolvers, the arguments each lookup sends, and how TTLs, dates and "no records" read.

export interface DnsRecord {
  type: string;
  name: string;
  value: string;
  ttl: number;
  priority?: number;
}

export interface DnsLookupResult {
  domain: string;
  records: DnsRecord[];
  queryTime: number;
  nameservers: string[];
  status: string;
}

export interface WhoisResult {
  domain: string;
  registrar: string | null;
  registrationDate: string | null;
  expirationDate: string | null;
  nameservers: string[];
  status: string[];
  contacts: { registrant?: string; admin?: string; technical?: string };
  raw: string;
}

export const EXAMPLE_DOMAIN = "example.com";

export const RECORD_TYPES: readonly { value: string; label: string; description: string; colour?: string }[] = [
  { value: "A", label: "A - IPv4 Address", description: "Maps domain to IPv4 address", colour: "#28a745" },
  { value: "AAAA", label: "AAAA - IPv6 Address", description: "Maps domain to IPv6 address", colour: "#17a2b8" },
  { value: "CNAME", label: "CNAME - Canonical Name", description: "Alias to another domain", colour: "#ffc107" },
  { value: "MX", label: "MX - Mail Exchange", description: "Mail server records", colour: "#fd7e14" },
  { value: "TXT", label: "TXT - Text Records", description: "Arbitrary text data", colour: "#6f42c1" },
  { value: "NS", label: "NS - Name Server", description: "Authoritative name servers", colour: "#20c997" },
  { value: "SOA", label: "SOA - Start of Authority", description: "Zone authority information", colour: "#6c757d" },
  { value: "PTR", label: "PTR - Pointer Record", description: "Reverse DNS lookup", colour: "#e83e8c" },
  { value: "SRV", label: "SRV - Service Record", description: "Service location records", colour: "#dc3545" },
  { value: "CAA", label: "CAA - Certificate Authority", description: "Certificate authority authorization", colour: "#0d6efd" },
  { value: "ALL", label: "ALL - All Records", description: "Query all available record types" },
];

export const DNS_PRESETS: readonly { name: string; primary: string; secondary: string }[] = [
  { name: "Google DNS", primary: "8.8.8.8", secondary: "8.8.4.4" },
  { name: "Cloudflare DNS", primary: "1.1.1.1", secondary: "1.0.0.1" },
  { name: "Quad9 DNS", primary: "9.9.9.9", secondary: "149.112.112.112" },
  { name: "OpenDNS", primary: "208.67.222.222", secondary: "208.67.220.220" },
  { name: "System Default", primary: "", secondary: "" },
];

export function badgeColour(type: string): string {
  return RECORD_TYPES.find((t) => t.value === type && t.colour)?.colour ?? "#6c757d";
}

export function lookupArgs(domain: string, recordType: string, nameserver: string) {
  const server = nameserver.trim();
  return { domain, recordType, nameserver: server === "" ? null : server };
}

export function formatTtl(seconds: number): string {
  if (seconds < 60) return `${seconds}s`;
  if (seconds < 3600) return `${Math.floor(seconds / 60)}m`;
  if (seconds < 86400) return `${Math.floor(seconds / 3600)}h`;
  return `${Math.floor(seconds / 86400)}d`;
}

export function noRecordsText(selected: string, domain: string): string {
  return `No ${selected === "ALL" ? "" : selected + " "}records found for ${domain}.`;
}

export function distinctTypes(records: readonly DnsRecord[]): number {
  return new Set(records.map((r) => r.type)).size;
}

export function whoisDate(text: string | null | undefined): string {
  if (!text) return "Not available";
  const date = new Date(text);
  return Number.isNaN(date.getTime()) ? text : date.toLocaleDateString();
}

/** The present contacts in order, each with its label ("Registrant:", "Admin:", "Technical:"). */
export function contactRows(contacts: WhoisResult["contacts"]): [string, string][] {
  const rows: [string, string][] = [];
  for (const key of ["registrant", "admin", "technical"] as const) {
    const value = contacts[key];
    if (value !== undefined && value !== null) rows.push([key[0].toUpperCase() + key.slice(1) + ":", value]);
  }
  return rows;
}

export { rejectionText as failureText } from "./rejection";
