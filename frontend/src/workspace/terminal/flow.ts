// Flow control between a process's output and the emulator. Every write is counted until the
// emulator reports it parsed; what it has parsed is acknowledged to the core in steps of bytes and
// at least once per interval while it parses, and the core stops reading the pty while too much is
// unacknowledged, so the child waits for the screen as at any terminal. The core lets go of a view
// that has not acknowledged within its lease (5 s): the interval keeps a view that parses slowly
// (dense escape sequences, a busy page) well inside it, so it is never taken for one that left.
// Should the backlog still outgrow its bound (the core let go of a view that fell silent, or
// another view acknowledges faster), the writer stops feeding the emulator and, once it has caught
// up, asks its owner to fill the gap from the core's kept buffer by offset.

export interface FlowSink {
  /** Hands bytes to the emulator; `parsed` runs once it has processed them. */
  write(bytes: Uint8Array, parsed: () => void): void;
}

export interface FlowOptions {
  /** Bytes written but not yet parsed beyond which live output is dropped until caught up. */
  limit: number;
  /** Parsed bytes between two acknowledgements. */
  ackStep: number;
  /** Milliseconds after which whatever more has been parsed is acknowledged, below a step too (ACK_INTERVAL_MS). */
  ackInterval?: number;
  /** Acknowledgements sent and not yet answered at a time (ACKS_IN_FLIGHT). */
  acksInFlight?: number;
  /** Bytes handed to the emulator at a time (FLOW_SLICE). */
  sliceBytes?: number;
  /** The clock of `ackInterval`, in milliseconds. */
  now?: () => number;
  ack: (offset: number) => Promise<unknown>;
  /** The emulator has parsed everything up to `from` and live output from there on was dropped. */
  catchUp: (from: number) => void;
}

export const FLOW_LIMIT = 16 * 1024 * 1024;
// Each acknowledgement is a request the page's thread makes while it draws; a quarter of the
// core's unacknowledged window keeps the child reading without a pause between them.
export const ACK_STEP = 1024 * 1024;
// A quarter of a step: a replay of the core's whole unacknowledged window is acknowledged in steps.
export const FLOW_SLICE = ACK_STEP / 4;
// A fifth of the core's acknowledgement lease.
export const ACK_INTERVAL_MS = 1000;
// The core takes the largest offset it is told, so acknowledgements need not wait for each other's
// answers: an answer comes back through the page's own busy thread, queued behind the parse, and
// the core must not hold its reader for that. As many as there are steps in the core's window.
export const ACKS_IN_FLIGHT = 4;

/**
 * Hands writes to the emulator one at a time, joining what arrives while one is being parsed into
 * the next (at most `maxBytes` at a time, whole writes only): a flood reaches the page as many small
 * chunks, and the emulator's work per write (its parse set-up, scroll and refresh events) is then
 * paid per joined piece rather than per chunk. A write that finds the emulator idle goes at once,
 * so nothing waits that would not have waited anyway. Each write's `parsed` runs, in order, once
 * the piece that carried it is parsed.
 */
export class JoiningSink implements FlowSink {
  private busy = false;
  private closed = false;
  private held: { bytes: Uint8Array; parsed: () => void }[] = [];

  constructor(
    private readonly target: FlowSink,
    private readonly maxBytes: number = FLOW_SLICE,
  ) {}

  write(bytes: Uint8Array, parsed: () => void): void {
    if (this.closed) return;
    if (this.busy) {
      this.held.push({ bytes, parsed });
      return;
    }
    this.send([{ bytes, parsed }]);
  }

  /** What is held is dropped, and nothing more goes to the emulator. */
  close(): void {
    this.closed = true;
    this.held = [];
  }

  private send(items: { bytes: Uint8Array; parsed: () => void }[]): void {
    this.busy = true;
    let piece = items[0].bytes;
    if (items.length > 1) {
      piece = new Uint8Array(items.reduce((sum, item) => sum + item.bytes.length, 0));
      let at = 0;
      for (const { bytes } of items) {
        piece.set(bytes, at);
        at += bytes.length;
      }
    }
    this.target.write(piece, () => {
      // The next piece goes whatever a callback does: a stuck sink would stop the screen for good.
      try {
        for (const { parsed } of items) parsed();
      } finally {
        this.next();
      }
    });
  }

  private next(): void {
    if (this.closed || this.held.length === 0) {
      this.busy = false;
      return;
    }
    let count = 1;
    let bytes = this.held[0].bytes.length;
    while (count < this.held.length && bytes + this.held[count].bytes.length <= this.maxBytes) {
      bytes += this.held[count].bytes.length;
      count++;
    }
    this.send(this.held.splice(0, count));
  }
}

export class FlowWriter {
  private next = 0; // stream offset right after the last byte handed to the emulator
  private shown = 0; // stream offset up to which the emulator has parsed
  private pending = 0; // bytes handed over and not yet parsed
  private acked = -1;
  private ackedAt = 0;
  private acking = 0; // acknowledgements sent and not yet answered
  private behind = false;
  private closed = false;

  constructor(
    private readonly sink: FlowSink,
    private readonly options: FlowOptions,
  ) {}

  /** The stream offset the next live byte continues. */
  get offset(): number {
    return this.next;
  }

  get dropping(): boolean {
    return this.behind;
  }

  /**
   * Writes bytes that end at stream offset `end`: live output continues at `offset`; a snapshot
   * (replay prefix and kept bytes) ends where its `endOffset` says. Dropped while catching up.
   */
  write(bytes: Uint8Array, end: number = this.next + bytes.length): void {
    if (this.closed || this.behind) return;
    this.next = end;
    if (bytes.length === 0) {
      this.parsedUpTo(end);
      return;
    }
    this.pending += bytes.length;
    // A large write (a replay, a catch-up) goes in slices, each acknowledged as it is parsed, so
    // the core reads on while the emulator works through it rather than only after all of it.
    // The emulator's parser carries a sequence or a character split between two writes over.
    const slice = this.options.sliceBytes ?? FLOW_SLICE;
    for (let from = 0; from < bytes.length; from += slice) {
      const piece = bytes.length <= slice ? bytes : bytes.subarray(from, from + slice);
      // Only the end of the last slice is sure to be a stream offset; a replay's mode prefix
      // comes first, so earlier ends are counted back from it (and never past what was shown).
      const pieceEnd = end - (bytes.length - from - piece.length);
      this.sink.write(piece, () => {
        this.pending -= piece.length;
        this.parsedUpTo(pieceEnd);
      });
    }
    if (this.pending > this.options.limit) this.behind = true;
  }

  /**
   * Live output that follows what was written never arrived (the event stream was ended and
   * opened again): from now on live output is dropped and, once the emulator has caught up, the
   * owner fills the gap as after an overrun.
   */
  lost(): void {
    if (this.closed || this.behind) return;
    this.behind = true;
    if (this.pending === 0) this.options.catchUp(this.next);
  }

  /** After a catch-up: live output is written again, continuing at `offset`. */
  resume(): void {
    this.behind = false;
  }

  close(): void {
    this.closed = true;
  }

  private parsedUpTo(end: number): void {
    if (this.closed) return;
    this.shown = Math.max(this.shown, end);
    this.sendAck();
    if (this.behind && this.pending === 0) this.options.catchUp(this.next);
  }

  private sendAck(): void {
    if (this.acking >= (this.options.acksInFlight ?? ACKS_IN_FLIGHT) || this.closed) return;
    // The first acknowledgement tells the core a view is watching; later ones come in steps, or
    // once the interval has passed with something new parsed.
    const now = (this.options.now ?? Date.now)();
    if (this.acked >= 0) {
      const news = this.shown - this.acked;
      if (news < this.options.ackStep && (news <= 0 || now - this.ackedAt < (this.options.ackInterval ?? ACK_INTERVAL_MS))) return;
    }
    const offset = this.shown;
    this.acking++;
    this.acked = offset;
    this.ackedAt = now;
    let refused = false;
    void this.options
      .ack(offset)
      .catch(() => {
        // Refused (the process has not started yet, say): the next parse announces the view again,
        // so the core learns of it with the first output rather than a whole step later.
        refused = true;
        if (this.acked === offset) this.acked = -1;
      })
      .finally(() => {
        this.acking--;
        if (!refused) this.sendAck();
      });
  }
}

// The replay prefix of a snapshot holds at most 18 mode sequences of at most 8 bytes; bytes past
// this many from its start are surely kept output.
export const REPLAY_PREFIX_MAX = 18 * 8;

/**
 * The part of a snapshot that continues the stream at `from`, or null when the core no longer
 * keeps every byte since then (the view must replay the whole snapshot).
 */
export function snapshotTail(snapshot: Uint8Array, endOffset: number, from: number): Uint8Array | null {
  const missing = endOffset - from;
  if (missing <= 0) return new Uint8Array(0);
  if (missing > snapshot.length - REPLAY_PREFIX_MAX) return null;
  return snapshot.subarray(snapshot.length - missing);
}
