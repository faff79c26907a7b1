// A scripted core for component tests that need events: answers calls through one handler (a throw
// becomes the core's error text), records them in order and lets the test emit events to the page.
import { BridgeError, setTransport, type EventSink, type Transport } from "@/platform";

export interface FakeCore {
  calls: Array<{ cmd: string; args: unknown }>;
  emit(event: string, payload: unknown): void;
  commands(): string[];
}

export function installFakeCore(answer: (cmd: string, args: Record<string, unknown>) => unknown): FakeCore {
  const calls: FakeCore["calls"] = [];
  let sink: EventSink | null = null;
  let nextListener = 1;
  const transport: Transport = {
    kind: "http",
    subscribe: async (s) => {
      sink = s;
      return () => (sink = null);
    },
    invoke: async (cmd, args) => {
      calls.push({ cmd, args });
      if (cmd === "event|listen") return nextListener++;
      if (cmd === "event|unlisten") return null;
      try {
        return await answer(cmd, args as Record<string, unknown>);
      } catch (failure) {
        // Real transports reject with the core's bare text.
        throw failure instanceof BridgeError ? failure : new BridgeError(failure instanceof Error ? failure.message : String(failure));
      }
    },
  };
  setTransport(transport);
  return {
    calls,
    emit: (event, payload) => sink?.(event, payload),
    commands: () => calls.map((call) => call.cmd).filter((cmd) => !cmd.startsWith("event|")),
  };
}
