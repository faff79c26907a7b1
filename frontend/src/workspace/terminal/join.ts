// Joins a process's replay snapshot with its live output so that every byte shows exactly once.
// Chunks that arrive before the snapshot is known wait in a queue; afterwards each chunk is cut
// against the snapshot's end offset.

export class OutputJoin {
  private end: number | null = null;
  private queue: { offset: number; bytes: Uint8Array }[] = [];

  /** A live chunk: the bytes to write now (possibly none). */
  push(offset: number, bytes: Uint8Array): Uint8Array | null {
    if (this.end === null) {
      this.queue.push({ offset, bytes });
      return null;
    }
    return cut(offset, bytes, this.end);
  }

  /** The snapshot ended at `end`: the queued chunks that still have new bytes, in arrival order. */
  settle(end: number): Uint8Array[] {
    this.end = end;
    const ready = this.queue.map(({ offset, bytes }) => cut(offset, bytes, end)).filter((b): b is Uint8Array => b !== null);
    this.queue = [];
    return ready;
  }
}

function cut(offset: number, bytes: Uint8Array, end: number): Uint8Array | null {
  if (offset >= end) return bytes;
  if (offset + bytes.length > end) return bytes.subarray(end - offset);
  return null;
}
