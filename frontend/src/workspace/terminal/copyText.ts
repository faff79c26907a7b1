// What the clipboard receives when the user copies from a terminal: line endings unified,
// trailing blanks and blank edges dropped, and the common indentation removed. Agent output
// starts its first line with a bullet, so such a line does not count towards the indentation.

const BULLET = /^[ \t]*[⏺●⎿•] /;

export function cleanCopiedText(selection: string, startsMidRow = false): string {
  const lines = selection
    .replace(/\r\n?/g, "\n")
    .split("\n")
    .map((line) => line.replace(/[ \t]+$/, ""));
  while (lines.length && lines[0] === "") lines.shift();
  while (lines.length && lines[lines.length - 1] === "") lines.pop();
  if (!lines.length) return "";
  const skipFirst = startsMidRow || BULLET.test(lines[0]);
  const counted = lines.filter((line, i) => line !== "" && !(i === 0 && skipFirst));
  const indent = counted.length ? Math.min(...counted.map((line) => line.match(/^[ \t]*/)![0].length)) : 0;
  return lines.map((line) => line.slice(Math.min(indent, line.match(/^[ \t]*/)![0].length))).join("\n");
}

/** Ctrl (Cmd on macOS) must be held, and only web addresses are handed on. */
export function shouldOpenLink(uri: string, event: Pick<MouseEvent, "ctrlKey" | "metaKey">, mac = isMac()): boolean {
  if (!(mac ? event.metaKey : event.ctrlKey)) return false;
  try {
    const { protocol } = new URL(uri);
    return protocol === "http:" || protocol === "https:";
  } catch {
    return false;
  }
}

export function isMac(): boolean {
  return typeof navigator !== "undefined" && /Mac/.test(navigator.platform);
}
