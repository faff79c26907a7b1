// @vitest-environment node
import { describe, expect, it } from "vitest";
import { allocateVlsm, calculate, planSubnets, readNetwork } from "@/pages/tools/rules/ip-calculator";

describe("IP calculator rules", () => {
  it("computes the record of 192.168.1.100/24", () => {
    expect(calculate("192.168.1.100/24")).toEqual({
      ip: "192.168.1.100",
      networkAddress: "192.168.1.0",
      broadcastAddress: "192.168.1.255",
      subnetMask: "255.255.255.0",
      wildcardMask: "0.0.0.255",
      hostRange: "192.168.1.1 - 192.168.1.254",
      totalHosts: 256,
      usableHosts: 254,
      networkClass: "C",
      isPrivate: true,
      binaryRepresentation: {
        ip: "11000000.10101000.00000001.01100100",
        mask: "11111111.11111111.11111111.00000000",
        network: "11000000.10101000.00000001.00000000",
        broadcast: "11000000.10101000.00000001.11111111",
      },
    });
  });

  it.each<[string, Partial<ReturnType<typeof calculate>> | null]>([
    ["10.0.0.1 255.255.255.0", { networkAddress: "10.0.0.0", subnetMask: "255.255.255.0", networkClass: "A" }],
    ["10.0.0.1 255.0.255.0", null],
    ["0.0.0.0/0", { subnetMask: "0.0.0.0", broadcastAddress: "255.255.255.255", totalHosts: 4294967296 }],
    ["10.1.2.3/32", { subnetMask: "255.255.255.255", totalHosts: 1 }],
    ["192.168.1.100/33", null],
    ["192.168.01.1/24", null],
    ["192.168.1.1", null],
    [" 10.0.0.1/8", null],
    ["256.1.1.1/8", null],
    ["127.0.0.1/8", { networkClass: "Invalid", isPrivate: false }],
    ["172.31.255.255/12", { isPrivate: true, networkClass: "B" }],
    ["224.0.0.1/4", { networkClass: "D (Multicast)" }],
  ])("%j", (text, expected) => {
    const info = calculate(text);
    if (expected === null) expect(info).toBeNull();
    else expect(info).toMatchObject(expected);
  });

  it("reads masks only when their ones are contiguous", () => {
    expect(readNetwork("1.2.3.4   0.0.0.0")).toEqual({ address: "1.2.3.4", prefix: 0 });
    expect(readNetwork("1.2.3.4 255.255.255.255")).toEqual({ address: "1.2.3.4", prefix: 32 });
    expect(readNetwork("1.2.3.4 255.255.0.255")).toBeNull();
  });

  it.each<[string, string, string[] | string]>([
    ["192.168.1.0/24", "4", ["192.168.1.0/26", "192.168.1.64/26", "192.168.1.128/26", "192.168.1.192/26"]],
    ["192.168.1.0/24", "3", ["192.168.1.0/26", "192.168.1.64/26", "192.168.1.128/26"]],
    ["192.168.1.0/24", "1", "Subnet count must be between 2 and 256"],
    ["192.168.1.0/24", "300", "Subnet count must be between 2 and 256"],
    ["192.168.1.0/24", "abc", "Subnet count must be between 2 and 256"],
    ["192.168.1.0/29", "4", "Not enough host bits for this many subnets"],
    ["192.168.1/24", "4", "Invalid network address format"],
  ])("plans %s into %s", (network, count, expected) => {
    const outcome = planSubnets(network, count);
    if (typeof expected === "string") expect(outcome).toEqual({ error: expected });
    else expect("subnets" in outcome && outcome.subnets.map((s) => s.subnet)).toEqual(expected);
  });

  it.each<[string, string, string[] | string]>([
    ["192.168.0.0/24", "100,50,25,10", ["192.168.0.0/25", "192.168.0.128/26", "192.168.0.192/27", "192.168.0.224/28"]],
    ["192.168.0.0/24", "10, 100", ["192.168.0.0/25", "192.168.0.128/28"]],
    ["192.168.0.0/24", "300", "Not enough space for 300 hosts"],
    // Each block fits the prefix alone, but together they would run past 192.168.0.255.
    ["192.168.0.0/24", "100,100,100", "Not enough space for 100 hosts"],
    ["192.168.0.0/24", "x,0,-3", "Please enter valid host requirements"],
  ])("allocates %s for %s", (network, needs, expected) => {
    const outcome = allocateVlsm(network, needs);
    if (typeof expected === "string") expect(outcome).toEqual({ error: expected });
    else expect("subnets" in outcome && outcome.subnets.map((s) => s.subnet)).toEqual(expected);
  });
});
