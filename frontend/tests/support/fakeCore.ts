import { BridgeError, setTransport, type Transport } from "@/platform";

export interface FakeCore {
  calls: Array<{ cmd: string; args: unknown }>;
  commandsCalled: () => string[];
}

// Installs a transport that records every call. `answers` gives a command's value; a command
// without an answer fails the way the core fails an unknown name.
export function installFakeCore(answers: Record<string, (args: unknown) => unknown> = {}): FakeCore {
  const calls: FakeCore["calls"] = [];
  const transport: Transport = {
    kind: "http",
    invoke: async (cmd, args) => {
      calls.push({ cmd, args });
      const answer = answers[cmd];
      if (!answer) throw new BridgeError(`Command ${cmd} not found`);
      return answer(args);
    },
    subscribe: async () => () => {},
  };
  setTransport(transport);
  return { calls, commandsCalled: () => calls.map((call) => call.cmd) };
}
