import { BridgeError, setTransport, type EventSink, type Transport } from "@/platform";

export interface FakeCore {
  calls: Array<{ cmd: string; args: unknown }>;
  commandsCalled: () => string[];
  emit: (event: string, payload: unknown) => void;
}

// Installs a transport that records every call and lets a test emit events. `answers` gives a
// command's value; a command without an answer fails the way the core fails an unknown name.
export function installFakeCore(answers: Record<string, (args: unknown) => unknown> = {}): FakeCore {
  const calls: FakeCore["calls"] = [];
  let sink: EventSink | null = null;
  let nextListener = 1;
  const builtIn: Record<string, (args: unknown) => unknown> = {
    "event|listen": () => nextListener++,
    "event|unlisten": () => null,
  };
  const transport: Transport = {
    kind: "http",
    invoke: async (cmd, args) => {
      calls.push({ cmd, args });
      const answer = answers[cmd] ?? builtIn[cmd];
      if (!answer) throw new BridgeError(`Command ${cmd} not found`);
      return answer(args);
    },
    subscribe: async (next) => {
      sink = next;
      return () => (sink = null);
    },
  };
  setTransport(transport);
  return {
    calls,
    commandsCalled: () => calls.map((call) => call.cmd).filter((cmd) => !cmd.startsWith("event|")),
    emit: (event, payload) => sink?.(event, payload),
  };
}
