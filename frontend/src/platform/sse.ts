// The server-sent events format, as the test host's event stream speaks it.

/**
 * Splits a server-sent event stream into (event, data) pairs; keeps an incomplete tail for later.
 * Each character is looked at a bounded number of times however many events a chunk holds and
 * however many chunks an event spans: a cursor walks through the text, the unread tail is cut once
 * per chunk, and a kept tail is not searched again.
 */
export class SseParser {
  private buffer = "";
  constructor(private readonly onEvent: (event: string, data: string) => void) {}

  push(chunk: string): void {
    const text = this.buffer + chunk;
    let from = 0;
    // The kept tail holds no blank line, so the search starts where one could end in the new text.
    const searched = Math.max(0, this.buffer.length - 3);
    // The next blank line of each kind at or after `from`, found once and kept until passed.
    let lf = text.indexOf("\n\n", searched);
    let crlf = text.indexOf("\r\n\r\n", searched);
    for (;;) {
      if (lf !== -1 && lf < from) lf = text.indexOf("\n\n", from);
      if (crlf !== -1 && crlf < from) crlf = text.indexOf("\r\n\r\n", from);
      const useCrlf = crlf >= 0 && (lf < 0 || crlf < lf);
      const end = useCrlf ? crlf : lf;
      if (end < 0) break;
      this.dispatch(text.slice(from, end));
      from = end + (useCrlf ? 4 : 2);
    }
    this.buffer = from === 0 ? text : text.slice(from);
  }

  private dispatch(block: string): void {
    let event = "message";
    const data: string[] = [];
    // Line by line with a cursor: a terminal chunk's data line is tens of kilobytes, read once.
    for (let start = 0; start <= block.length; ) {
      const newline = block.indexOf("\n", start);
      const end = newline < 0 ? block.length : newline;
      const raw = block.slice(start, newline > start && block.charCodeAt(newline - 1) === 13 ? end - 1 : end);
      start = end + 1;
      if (raw === "" || raw.startsWith(":")) continue;
      const colon = raw.indexOf(":");
      const field = colon < 0 ? raw : raw.slice(0, colon);
      let value = colon < 0 ? "" : raw.slice(colon + 1);
      if (value.startsWith(" ")) value = value.slice(1);
      if (field === "event") event = value;
      else if (field === "data") data.push(value);
    }
    if (data.length > 0) this.onEvent(event, data.join("\n"));
  }
}
