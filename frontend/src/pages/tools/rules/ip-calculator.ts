// Rules of the IP calculator page: reading "a.b.c.d/n" and "a.b.c.d mask" texts, the network
// record of an address, an even split into subnets and a VLSM allocation. Addresses are unsigned
// 32-bit numbers; sums wrap modulo 2^32.

export interface NetworkInfo {
  ip: string;
  networkAddress: string;
  broadcastAddress: string;
  subnetMask: string;
  wildcardMask: string;
  hostRange: string;
  totalHosts: number;
  usableHosts: number;
  networkClass: string;
  isPrivate: boolean;
  binaryRepresentation: { ip: string; mask: string; network: string; broadcast: string };
}

export interface SubnetEntry {
  subnet: string;
  network: string;
  broadcast: string;
  hostRange: string;
  usableHosts: number;
}

export const COMMON_NETWORKS: readonly [string, string][] = [
  ["Class A Private", "10.0.0.0/8"],
  ["Class B Private", "172.16.0.0/12"],
  ["Class C Private", "192.168.0.0/16"],
  ["Localhost", "127.0.0.1/8"],
  ["Link Local", "169.254.0.0/16"],
  ["Multicast", "224.0.0.0/4"],
];

const u32 = (n: number) => n >>> 0;

export function parseAddress(text: string): number | null {
  const parts = text.split(".");
  if (parts.length !== 4) return null;
  let value = 0;
  for (const part of parts) {
    if (!/^(0|[1-9]\d{0,2})$/.test(part)) return null;
    const octet = Number(part);
    if (octet > 255) return null;
    value = value * 256 + octet;
  }
  return value;
}

export function formatAddress(value: number): string {
  const v = u32(value);
  return [v >>> 24, (v >>> 16) & 255, (v >>> 8) & 255, v & 255].join(".");
}

export function maskOf(prefix: number): number {
  return prefix === 0 ? 0 : u32(0xffffffff << (32 - prefix));
}

function prefixOfMask(mask: number): number | null {
  let prefix = 0;
  while (prefix < 32 && (mask & (0x80000000 >>> prefix)) !== 0) prefix++;
  return u32(maskOf(prefix)) === u32(mask) ? prefix : null;
}

const ADDRESS = String.raw`\d{1,3}\.\d{1,3}\.\d{1,3}\.\d{1,3}`;

/** The address text and prefix length of a network text, or null when it cannot be read. */
export function readNetwork(text: string): { address: string; prefix: number } | null {
  const cidr = new RegExp(`^(${ADDRESS})/(\\d{1,2})$`).exec(text);
  if (cidr) return { address: cidr[1], prefix: Number(cidr[2]) };
  const masked = new RegExp(`^(${ADDRESS})\\s+(${ADDRESS})$`).exec(text);
  if (!masked) return null;
  const mask = parseAddress(masked[2]);
  if (mask === null) return null;
  const prefix = prefixOfMask(mask);
  return prefix === null ? null : { address: masked[1], prefix };
}

export function binary(value: number): string {
  return formatAddress(value)
    .split(".")
    .map((octet) => Number(octet).toString(2).padStart(8, "0"))
    .join(".");
}

function networkClass(first: number): string {
  if (first >= 1 && first <= 126) return "A";
  if (first >= 128 && first <= 191) return "B";
  if (first >= 192 && first <= 223) return "C";
  if (first >= 224 && first <= 239) return "D (Multicast)";
  if (first >= 240 && first <= 255) return "E (Experimental)";
  return "Invalid";
}

function isPrivate(address: number): boolean {
  const inRange = (from: string, to: string) => address >= parseAddress(from)! && address <= parseAddress(to)!;
  return inRange("10.0.0.0", "10.255.255.255") || inRange("172.16.0.0", "172.31.255.255") || inRange("192.168.0.0", "192.168.255.255");
}

export function calculate(text: string): NetworkInfo | null {
  const read = readNetwork(text);
  if (!read) return null;
  const address = parseAddress(read.address);
  if (address === null || read.prefix > 32) return null;
  const mask = maskOf(read.prefix);
  const network = u32(address & mask);
  const broadcast = u32(network | u32(~mask));
  const total = 2 ** (32 - read.prefix);
  return {
    ip: read.address,
    networkAddress: formatAddress(network),
    broadcastAddress: formatAddress(broadcast),
    subnetMask: formatAddress(mask),
    wildcardMask: formatAddress(u32(~mask)),
    hostRange: `${formatAddress(u32(network + 1))} - ${formatAddress(u32(broadcast - 1))}`,
    totalHosts: total,
    usableHosts: total - 2,
    networkClass: networkClass(address >>> 24),
    isPrivate: isPrivate(address),
    binaryRepresentation: { ip: binary(address), mask: binary(mask), network: binary(network), broadcast: binary(broadcast) },
  };
}

function entry(network: number, prefix: number): SubnetEntry {
  const size = 2 ** (32 - prefix);
  const broadcast = u32(network + size - 1);
  return {
    subnet: `${formatAddress(network)}/${prefix}`,
    network: formatAddress(network),
    broadcast: formatAddress(broadcast),
    hostRange: `${formatAddress(u32(network + 1))} - ${formatAddress(u32(broadcast - 1))}`,
    usableHosts: size - 2,
  };
}

type Outcome = { subnets: SubnetEntry[] } | { error: string };

function leadingInteger(text: string): number | null {
  const match = /^\s*([+-]?\d+)/.exec(text);
  return match ? Number.parseInt(match[1], 10) : null;
}

function readBase(text: string): { base: number; prefix: number } | null {
  const read = readNetwork(text);
  const address = read ? parseAddress(read.address) : null;
  if (!read || address === null) return null;
  return { base: u32(address & maskOf(Math.min(read.prefix, 32))), prefix: read.prefix };
}

export function planSubnets(networkText: string, countText: string): Outcome {
  const read = readBase(networkText);
  if (!read) return { error: "Invalid network address format" };
  const count = leadingInteger(countText);
  if (count === null || count < 2 || count > 256) return { error: "Subnet count must be between 2 and 256" };
  const prefix = read.prefix + Math.ceil(Math.log2(count));
  if (prefix > 30) return { error: "Not enough host bits for this many subnets" };
  const size = 2 ** (32 - prefix);
  return { subnets: Array.from({ length: count }, (_, i) => entry(u32(read.base + i * size), prefix)) };
}

/**
 * Largest requirement first, each in the smallest block that holds it. A block must fit inside
 * the network: one that would run past its last address is refused like one larger than it.
 */
export function allocateVlsm(networkText: string, requirementsText: string): Outcome {
  const read = readBase(networkText);
  if (!read) return { error: "Invalid network address format" };
  const needs = requirementsText
    .split(",")
    .map((piece) => leadingInteger(piece.trim()))
    .filter((n): n is number => n !== null && n > 0)
    .sort((a, b) => b - a);
  if (needs.length === 0) return { error: "Please enter valid host requirements" };
  const end = read.base + 2 ** (32 - Math.min(read.prefix, 32));
  let cursor = read.base;
  const subnets: SubnetEntry[] = [];
  for (const hosts of needs) {
    const bits = Math.ceil(Math.log2(hosts + 2));
    const prefix = 32 - bits;
    const size = 2 ** bits;
    if (prefix < read.prefix || cursor + size > end) return { error: `Not enough space for ${hosts} hosts` };
    subnets.push(entry(cursor, prefix));
    cursor += size;
  }
  return { subnets };
}
