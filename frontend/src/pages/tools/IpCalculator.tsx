import { useState } from "react";
import { Button, Card, ErrorBox, Heading, Input, PageContainer, PageHeader, StatItem, Tabs, TabsContent, TabsList, TabsTrigger } from "@/components";
import { copyText } from "@/pages/copy";
import { useClipboardDetection } from "@/providers/clipboardDetection";
import { CopyButton, CopyCode } from "./network/CopyCode";
import { InfoTiles } from "./network/InfoTiles";
import { COMMON_NETWORKS, allocateVlsm, calculate, planSubnets, type NetworkInfo, type SubnetEntry } from "./rules/ip-calculator";
import { usePersistentState } from "@/state/usePersistentState";

function evaluate(text: string): { info: NetworkInfo | null; error: string } {
  try {
    const info = calculate(text);
    return info ? { info, error: "" } : { info: null, error: "Invalid IP address or CIDR format" };
  } catch {
    return { info: null, error: "Error calculating IP information" };
  }
}

function SubnetList({ title, subnets, vlsm }: { title: string; subnets: SubnetEntry[]; vlsm: boolean }) {
  if (subnets.length === 0) return null;
  return (
    <div className="mt-4" data-testid={vlsm ? "vlsm-results" : "subnet-results"}>
      <Heading level={4} className="mb-2">
        {title}
      </Heading>
      {subnets.map((s, i) => (
        <Card key={s.subnet} variant="outlined" className="mb-2 text-sm">
          <div className="flex items-center gap-2">
            <strong>
              Subnet {i + 1}: {s.subnet}
            </strong>
            {vlsm ? <span>({s.usableHosts} usable hosts)</span> : null}
            <CopyButton text={s.subnet} />
          </div>
          <p>Network: {s.network}</p>
          <p>Broadcast: {s.broadcast}</p>
          <p>Host Range: {s.hostRange}</p>
          {vlsm ? null : <p>Usable Hosts: {s.usableHosts}</p>}
        </Card>
      ))}
    </div>
  );
}

const REFERENCE = [
  ["🌐 CIDR Notation", "Classless Inter-Domain Routing uses /24 format to specify network prefix length."],
  ["🔢 Subnet Calculations", "Network bits determine subnet size. More network bits = smaller subnets."],
  ["📊 VLSM", "Variable Length Subnet Masking allows different subnet sizes in the same network."],
  ["🏠 Private Ranges", "10.0.0.0/8, 172.16.0.0/12, 192.168.0.0/16 are reserved for private use."],
] as const;

export default function IpCalculator() {
  const { consumePrefill } = useClipboardDetection();
  const [tab, setTab] = useState("calculator");
  const [offered] = useState(() => consumePrefill("ip-calculator"));
  const [input, setInput] = usePersistentState("ip-calculator", "input", offered ?? "192.168.1.100/24", { keep: "disk", restore: offered === undefined });
  const [state, setState] = useState(() => evaluate(input));
  const [planNetwork, setPlanNetwork] = usePersistentState("ip-calculator", "planNetwork", "192.168.1.0/24", { keep: "disk" });
  const [planCount, setPlanCount] = usePersistentState("ip-calculator", "planCount", "4", { keep: "disk" });
  const [subnets, setSubnets] = useState<SubnetEntry[]>([]);
  const [vlsmNetwork, setVlsmNetwork] = usePersistentState("ip-calculator", "vlsmNetwork", "192.168.0.0/24", { keep: "disk" });
  const [vlsmNeeds, setVlsmNeeds] = usePersistentState("ip-calculator", "vlsmNeeds", "100,50,25,10", { keep: "disk" });
  const [vlsm, setVlsm] = useState<SubnetEntry[]>([]);

  const error = state.error;
  const setError = (text: string) => setState((current) => ({ ...current, error: text }));
  const changeInput = (text: string) => {
    setInput(text);
    setState(evaluate(text));
  };
  const info = state.info;

  return (
    <PageContainer data-testid="ip-calculator">
      <PageHeader title="IP Calculator" description="CIDR notation, subnet masks, IP ranges, and subnet planning tools" />
      <Tabs value={tab} onValueChange={setTab}>
        <TabsList>
          <TabsTrigger value="calculator">IP Calculator</TabsTrigger>
          <TabsTrigger value="subnetting">Subnet Planning</TabsTrigger>
          <TabsTrigger value="vlsm">VLSM Calculator</TabsTrigger>
        </TabsList>
        <TabsContent value="calculator">
          <Card className="mb-4" title="IP Address Input">
            <Input
              label="IP Address / CIDR:"
              fullWidth
              className={error ? "border-red-500" : undefined}
              placeholder="e.g., 192.168.1.100/24 or 10.0.0.1 255.255.255.0"
              value={input}
              onChange={(e) => changeInput(e.target.value)}
            />
            {error ? <ErrorBox className="mt-2">{error}</ErrorBox> : null}
            <div className="mt-3 flex flex-wrap items-center gap-2 text-sm">
              <span>Common Networks:</span>
              {COMMON_NETWORKS.map(([name, network]) => (
                <Button key={name} size="small" variant="secondary" onClick={() => changeInput(network)}>
                  {name}
                </Button>
              ))}
            </div>
          </Card>
          {info ? (
            <>
              <Card className="mb-4" data-testid="ip-info">
                <div className="mb-2 flex items-center justify-between">
                  <Heading level={3}>Network Information</Heading>
                  <Button size="small" variant="secondary" icon="📋" onClick={() => void copyText(JSON.stringify(info, null, 2))}>
                    Copy All
                  </Button>
                </div>
                {(
                  [
                    ["IP Address:", info.ip],
                    ["Network Address:", info.networkAddress],
                    ["Broadcast Address:", info.broadcastAddress],
                    ["Subnet Mask:", info.subnetMask],
                    ["Wildcard Mask:", info.wildcardMask],
                    ["Host Range:", info.hostRange],
                  ] as const
                ).map(([label, value]) => (
                  <p key={label} className="text-sm">
                    <strong>{label}</strong> <CopyCode text={value} />
                  </p>
                ))}
                <div className="mt-3 grid grid-cols-2 gap-3 md:grid-cols-4">
                  <StatItem value={info.totalHosts.toLocaleString()} label="Total Hosts" />
                  <StatItem value={info.usableHosts.toLocaleString()} label="Usable Hosts" color="green" />
                  <StatItem value={info.networkClass} label="Network Class" color="yellow" />
                  <StatItem value={<span className={info.isPrivate ? "text-green-500" : "text-cyan-500"}>{info.isPrivate ? "Private" : "Public"}</span>} label="IP Type" />
                </div>
              </Card>
              <Card className="mb-4" title="Binary Representation">
                <div className="font-mono text-xs">
                  <p>IP Address: {info.binaryRepresentation.ip}</p>
                  <p>Subnet Mask: {info.binaryRepresentation.mask}</p>
                  <p>Network Address: {info.binaryRepresentation.network}</p>
                  <p>Broadcast Address: {info.binaryRepresentation.broadcast}</p>
                </div>
              </Card>
            </>
          ) : null}
        </TabsContent>
        <TabsContent value="subnetting">
          <Card className="mb-4" title="Subnet Planning">
            <div className="grid grid-cols-1 gap-3 md:grid-cols-2">
              <Input label="Network to Subnet:" placeholder="e.g., 192.168.1.0/24" value={planNetwork} onChange={(e) => setPlanNetwork(e.target.value)} />
              <Input label="Number of Subnets:" type="number" placeholder="e.g., 4" value={planCount} onChange={(e) => setPlanCount(e.target.value)} />
            </div>
            <Button
              className="mt-3"
              onClick={() => {
                const outcome = planSubnets(planNetwork, planCount);
                // A failed calculation takes the earlier list away, so the error never reads as its cause.
                setError("error" in outcome ? outcome.error : "");
                setSubnets("error" in outcome ? [] : outcome.subnets);
              }}
            >
              Calculate Subnets
            </Button>
            {error ? <ErrorBox className="mt-3">{error}</ErrorBox> : null}
            <SubnetList title="Subnet Results" subnets={subnets} vlsm={false} />
          </Card>
        </TabsContent>
        <TabsContent value="vlsm">
          <Card className="mb-4" title="VLSM Calculator">
            <div className="grid grid-cols-1 gap-3 md:grid-cols-2">
              <Input label="Network Address:" placeholder="e.g., 192.168.0.0/24" value={vlsmNetwork} onChange={(e) => setVlsmNetwork(e.target.value)} />
              <Input
                label="Host Requirements (comma-separated):"
                placeholder="e.g., 100,50,25,10"
                helperText="Enter host requirements in descending order for optimal allocation"
                value={vlsmNeeds}
                onChange={(e) => setVlsmNeeds(e.target.value)}
              />
            </div>
            <Button
              className="mt-3"
              onClick={() => {
                const outcome = allocateVlsm(vlsmNetwork, vlsmNeeds);
                setError("error" in outcome ? outcome.error : "");
                setVlsm("error" in outcome ? [] : outcome.subnets);
              }}
            >
              Calculate VLSM
            </Button>
            {error ? <ErrorBox className="mt-3">{error}</ErrorBox> : null}
            <SubnetList title="VLSM Results" subnets={vlsm} vlsm />
          </Card>
        </TabsContent>
      </Tabs>
      <InfoTiles title="IP Networking Reference" tiles={REFERENCE} minWidth="240px" />
    </PageContainer>
  );
}
