// @vitest-environment node
import { describe, expect, it } from "vitest";
import { FlowWriter, JoiningSink, REPLAY_PREFIX_MAX, snapshotTail } from "./flow";
import { OutputJoin } from "./join";

// An emulator that parses only when told to, as a busy page would.
function slowEmulator() {
  const queue: { bytes: Uint8Array; parsed: () => void }[] = [];
  const shown: number[] = [];
  return {
    shown,
    queued: () => queue.length,
    write: (bytes: Uint8Array, parsed: () => void) => queue.push({ bytes, parsed }),
    parse(count = queue.length) {
      for (const { bytes, parsed } of queue.splice(0, count)) {
        shown.push(...bytes);
        parsed();
      }
    },
  };
}

const range = (from: number, to: number) => Uint8Array.from({ length: to - from }, (_, i) => (from + i) % 251);

describe("FlowWriter", () => {
  it("acknowledges the first parse at once, then in steps, one at a time", async () => {
    const emulator = slowEmulator();
    const acks: number[] = [];
    let answer: () => void = () => {};
    const flow = new FlowWriter(emulator, {
      limit: 1000,
      ackStep: 100,
      acksInFlight: 1,
      ack: (offset) => {
        acks.push(offset);
        return new Promise<void>((done) => (answer = done));
      },
      catchUp: () => {},
    });
    flow.write(range(0, 10), 40); // a snapshot that ends at stream offset 40
    emulator.parse();
    expect(acks).toEqual([40]);
    for (let at = 40; at < 400; at += 50) flow.write(range(at, at + 50));
    emulator.parse();
    expect(acks).toEqual([40]); // the first one is still unanswered
    answer();
    await new Promise((r) => setTimeout(r, 0));
    expect(acks).toEqual([40, 440]);
    answer();
    await new Promise((r) => setTimeout(r, 0));
    flow.write(range(440, 500));
    emulator.parse();
    expect(acks).toEqual([40, 440]); // less than a step since the last
    expect(flow.offset).toBe(500);
  });

  it("acknowledges each step without waiting for earlier answers, up to its bound of unanswered ones", async () => {
    const emulator = slowEmulator();
    const acks: number[] = [];
    const answers: (() => void)[] = [];
    const flow = new FlowWriter(emulator, {
      limit: 10_000,
      ackStep: 100,
      ack: (offset) => {
        acks.push(offset);
        return new Promise<void>((done) => answers.push(done));
      },
      catchUp: () => {},
    });
    const settle = () => new Promise((r) => setTimeout(r, 0));
    // The default bound is four unanswered: as many as there are steps in the core's window.
    // [bytes written and parsed, answers given before, acknowledgements afterwards]
    const steps: [number, number, number[]][] = [
      [10, 0, [10]],
      [100, 0, [10, 110]], // a step while the first is unanswered
      [100, 0, [10, 110, 210]],
      [100, 0, [10, 110, 210, 310]],
      [100, 0, [10, 110, 210, 310]], // four unanswered: the fifth step waits
      [0, 1, [10, 110, 210, 310, 410]], // an answer makes room for everything parsed meanwhile
      [50, 0, [10, 110, 210, 310, 410]], // less than a step since the last
    ];
    for (const [length, answered, expected] of steps) {
      answers.splice(0, answered).forEach((answer) => answer());
      await settle();
      flow.write(range(flow.offset, flow.offset + length));
      emulator.parse();
      await settle();
      expect(acks, `after ${flow.offset}`).toEqual(expected);
    }
  });

  it("acknowledges below a step once the interval has passed, so a slow view stays inside the core's lease", async () => {
    const emulator = slowEmulator();
    const acks: number[] = [];
    let clock = 0;
    const flow = new FlowWriter(emulator, {
      limit: 1_000_000,
      ackStep: 1000,
      ackInterval: 500,
      now: () => clock,
      ack: async (offset) => void acks.push(offset),
      catchUp: () => {},
    });
    const settle = () => new Promise((r) => setTimeout(r, 0));
    // [clock, bytes written and parsed, acknowledgements afterwards]
    const steps: [number, number, number[]][] = [
      [0, 10, [10]], // the first parse announces the view
      [100, 10, [10]], // neither a step nor the interval
      [499, 10, [10]],
      [500, 10, [10, 40]], // the interval is over: everything parsed so far
      [600, 0, [10, 40]], // nothing new parsed: nothing to say
      [2000, 0, [10, 40]],
      [2001, 1, [10, 40, 41]],
      [2002, 1000, [10, 40, 41, 1041]], // a full step goes at once, whatever the clock
    ];
    for (const [at, length, expected] of steps) {
      clock = at;
      flow.write(range(flow.offset, flow.offset + length));
      emulator.parse();
      await settle();
      expect(acks, `at ${at} ms`).toEqual(expected);
    }
  });

  it("hands a large write over in slices and acknowledges while they are parsed", async () => {
    const emulator = slowEmulator();
    const acks: number[] = [];
    const flow = new FlowWriter(emulator, {
      limit: 1_000_000,
      ackStep: 100,
      sliceBytes: 50,
      ack: async (offset) => void acks.push(offset),
      catchUp: () => {},
    });
    const prefix = new TextEncoder().encode("\x1b[?25l"); // a replay: mode prefix, then the stream's 1000..1220
    const snapshot = new Uint8Array([...prefix, ...range(1000, 1220)]);
    flow.write(snapshot, 1220);
    expect(emulator.queued()).toBe(Math.ceil(snapshot.length / 50));
    const settle = () => new Promise((r) => setTimeout(r, 0));
    // Slices end at stream offsets 1044 (the prefix counted back from the end), 1094, 1144, 1194 and 1220.
    const afterEachSlice = [[1044], [1044], [1044, 1144], [1044, 1144], [1044, 1144]];
    for (const expected of afterEachSlice) {
      emulator.parse(1);
      await settle();
      expect(acks).toEqual(expected);
    }
    expect(emulator.shown).toEqual([...snapshot]);
    expect(flow.offset).toBe(1220);
  });

  it("announces itself again with the next parse after a refused acknowledgement", async () => {
    const emulator = slowEmulator();
    const acks: number[] = [];
    let refuse = true;
    const flow = new FlowWriter(emulator, {
      limit: 1000,
      ackStep: 100,
      ack: (offset) => {
        acks.push(offset);
        return refuse ? Promise.reject(new Error("No process 'p'")) : Promise.resolve();
      },
      catchUp: () => {},
    });
    flow.write(new Uint8Array(0), 0); // an empty replay of a process that has not started
    await new Promise((r) => setTimeout(r, 0));
    refuse = false;
    flow.write(range(0, 10)); // its first output, far less than a step
    emulator.parse();
    await new Promise((r) => setTimeout(r, 0));
    expect(acks).toEqual([0, 10]);
    flow.write(range(10, 20));
    emulator.parse();
    await new Promise((r) => setTimeout(r, 0));
    expect(acks).toEqual([0, 10]); // answered: from here on in steps
  });

  it("drops past its bound and fills the gap from the kept buffer without loss or repeat", () => {
    const emulator = slowEmulator();
    const stream = range(0, 5000);
    const prefix = new TextEncoder().encode("\x1b[?25l");
    let produced = 0; // what the core has read so far; it keeps all of it
    let join = new OutputJoin();
    const catchUps: number[] = [];
    const flow: FlowWriter = new FlowWriter(emulator, {
      limit: 300,
      ackStep: 100,
      ack: async () => {},
      catchUp: (from) => {
        catchUps.push(from);
        join = new OutputJoin();
        // Live chunks arrive while the snapshot is read.
        live(120);
        const snapshot = new Uint8Array([...prefix, ...stream.subarray(0, produced)]);
        const tail = snapshotTail(snapshot, produced, from);
        expect(tail).not.toBeNull();
        flow.resume();
        flow.write(tail!, produced);
        for (const bytes of join.settle(produced)) flow.write(bytes);
      },
    });
    const live = (n: number) => {
      const chunk = stream.subarray(produced, Math.min(stream.length, produced + n));
      const bytes = join.push(produced, chunk);
      produced += chunk.length;
      if (bytes && bytes.length) flow.write(bytes);
    };
    flow.write(new Uint8Array(0), 0);
    join.settle(0);
    while (produced < stream.length) {
      live(70);
      if (produced % 490 === 0) emulator.parse(1);
    }
    while (emulator.queued()) emulator.parse();
    expect(catchUps.length).toBeGreaterThan(0);
    expect(emulator.shown).toEqual([...stream]);
    expect(flow.offset).toBe(stream.length);
  });
});

describe("FlowWriter after lost live output", () => {
  // [what the emulator still has to parse when the loss is noticed, the catch-ups before it has parsed, after]
  it.each([
    ["nothing pending: at once", 0, [60], [60]],
    ["output pending: once it is parsed", 2, [], [60]],
  ])("asks for the gap from where the screen ends (%s)", (_name, unparsed, before, after) => {
    const emulator = slowEmulator();
    const catchUps: number[] = [];
    const flow = new FlowWriter(emulator, { limit: 1000, ackStep: 100, ack: async () => {}, catchUp: (from) => catchUps.push(from) });
    flow.write(range(0, 20), 20);
    flow.write(range(20, 40));
    flow.write(range(40, 60));
    emulator.parse(3 - unparsed);
    flow.lost();
    flow.lost(); // noticed again by the next chunk: still one catch-up
    flow.write(range(90, 100)); // dropped: the kept buffer holds it
    expect(catchUps).toEqual(before);
    emulator.parse();
    expect(catchUps).toEqual(after);
    expect(emulator.shown).toEqual([...range(0, 60)]);
    flow.resume();
    flow.write(range(60, 100), 100);
    emulator.parse();
    expect(emulator.shown).toEqual([...range(0, 100)]);
  });
});

describe("snapshotTail", () => {
  const snapshot = range(0, 1000); // ends at stream offset 5000
  it.each([
    ["nothing missed", 5000, 0],
    ["some bytes missed", 4900, 100],
    ["as far back as surely kept", 5000 - (1000 - REPLAY_PREFIX_MAX), 1000 - REPLAY_PREFIX_MAX],
  ])("%s", (_, from, length) => {
    const tail = snapshotTail(snapshot, 5000, from)!;
    expect(tail.length).toBe(length);
    expect([...tail]).toEqual([...snapshot.subarray(1000 - length)]);
  });
  it("asks for a full replay once the buffer no longer reaches back", () => {
    expect(snapshotTail(snapshot, 5000, 4000)).toBeNull();
  });
});

describe("JoiningSink", () => {
  // [case, sizes written before the emulator parses anything, the cap, the pieces the emulator gets]
  it.each([
    ["an idle emulator gets each write at once", [30], 100, [30]],
    ["writes that arrive while one is parsed go together next", [30, 10, 20, 5], 100, [30, 35]],
    ["a piece holds at most the cap, in whole writes", [10, 40, 40, 30, 90], 100, [10, 80, 30, 90]],
    ["a write above the cap still goes whole, alone", [10, 150, 20], 100, [10, 150, 20]],
  ])("%s", (_name, sizes, cap, pieces) => {
    const emulator = slowEmulator();
    const got: number[] = [];
    const parsed: number[] = [];
    const sink = new JoiningSink(
      { write: (bytes, done) => (got.push(bytes.length), emulator.write(bytes, done)) },
      cap,
    );
    let at = 0;
    sizes.forEach((size, index) => {
      sink.write(range(at, at + size), () => parsed.push(index));
      at += size;
    });
    // One piece at a time: the next is handed over only once the one before it is parsed.
    for (let n = 1; n <= pieces.length; n++) {
      expect(emulator.queued()).toBe(1);
      emulator.parse(1);
      expect(got).toEqual(pieces.slice(0, Math.min(n + 1, pieces.length)));
    }
    expect(emulator.queued()).toBe(0);
    expect(emulator.shown).toEqual([...range(0, at)]);
    expect(parsed).toEqual(sizes.map((_, index) => index)); // each once, in order
  });

  it("runs a write's callback only once the piece that carried it is parsed", () => {
    const emulator = slowEmulator();
    const parsed: string[] = [];
    const sink = new JoiningSink(emulator, 100);
    sink.write(range(0, 10), () => parsed.push("a"));
    sink.write(range(10, 20), () => parsed.push("b"));
    expect(parsed).toEqual([]);
    emulator.parse(1);
    expect(parsed).toEqual(["a"]);
    emulator.parse(1);
    expect(parsed).toEqual(["a", "b"]);
  });

  it("hands the next piece over even when a callback throws", () => {
    const emulator = slowEmulator();
    const sink = new JoiningSink(emulator, 100);
    sink.write(range(0, 10), () => {
      throw new Error("a listener failed");
    });
    sink.write(range(10, 20), () => {});
    expect(() => emulator.parse(1)).toThrow("a listener failed");
    expect(emulator.queued()).toBe(1);
    emulator.parse();
    expect(emulator.shown).toEqual([...range(0, 20)]);
  });

  it("drops what it holds once closed, and takes nothing more", () => {
    const emulator = slowEmulator();
    const sink = new JoiningSink(emulator, 100);
    sink.write(range(0, 10), () => {});
    sink.write(range(10, 20), () => {});
    sink.close();
    sink.write(range(20, 30), () => {});
    emulator.parse();
    expect(emulator.queued()).toBe(0);
    expect(emulator.shown).toEqual([...range(0, 10)]);
  });

  it("under a flow writer, a flood reaches the emulator whole and in order, acknowledged as it is parsed", async () => {
    const emulator = slowEmulator();
    const acks: number[] = [];
    const flow = new FlowWriter(new JoiningSink(emulator, 300), {
      limit: 100_000,
      ackStep: 500,
      ack: async (offset) => void acks.push(offset),
      catchUp: () => {},
    });
    flow.write(new Uint8Array(0), 0);
    for (let at = 0; at < 2000; at += 40) flow.write(range(at, at + 40));
    while (emulator.queued()) {
      emulator.parse(1);
      await new Promise((r) => setTimeout(r, 0));
    }
    expect(emulator.shown).toEqual([...range(0, 2000)]);
    expect(acks.at(-1)).toBeGreaterThanOrEqual(1500);
    expect(acks).toEqual([...acks].sort((a, b) => a - b));
  });
});
