// A scripted core for component tests that need events: answers calls through one handler (a throw
// becomes the core's error text), records them in order and lets the test emit events to the page.
import { BridgeError, setTransport, type EventSink, type Transport } from "@/platform";

export type FakeHandler = (cmd: string, args: Record<string, unknown>) => unknown;

/** Answers by command name; a command without an answer fails the way the core fails an unknown name. */
export type FakeAnswers = Record<string, (args: unknown) => unknown>;

export interface FakeCore {
  calls: Array<{ cmd: string; args: unknown }>;
  emit(event: string, payload: unknown): void;
  commands(): string[];
}

function byName(answers: FakeAnswers): FakeHandler {
  return (cmd, args) => {
    const answer = answers[cmd];
    if (!answer) throw new BridgeError(`Command ${cmd} not found`);
    return answer(args);
  };
}

export function installFakeCore(answers: FakeHandler | FakeAnswers = {}): FakeCore {
  const answer = typeof answers === "function" ? answers : byName(answers);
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
