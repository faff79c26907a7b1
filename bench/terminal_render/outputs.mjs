// The outputs the terminal benches print, one kind a row: each is made here from a fixed seed, so
// the command and the peer get the same bytes in every run, and so is the screen a terminal must
// show at its end. Kinds:
//   long      84-byte lines of text, one line repeated
//   yes       "y" lines, as `yes` prints them
//   compiler  a build's log: progress lines, diagnostics with their source line and caret, 60-200 bytes
//   ls        a recursive long listing: aligned columns, 50-90 bytes, a header per folder
//   ansi      a coloured log: SGR colour sequences on every line
// The command prints the bytes, then "\n" and the round's marker line; the pty turns every "\n"
// into "\r\n" on the way, so the peer is fed that form.

export const KINDS = ["long", "yes", "compiler", "ls", "ansi"];

export const LONG_LINE = "0123456789 the quick brown fox jumps over the lazy dog 0123456789 abcdefghijklmnopq\n"; // 84 bytes

// A small, fast, seeded generator (mulberry32): the same sequence on every machine.
function random(seed) {
  let a = seed >>> 0;
  return () => {
    a = (a + 0x6d2b79f5) >>> 0;
    let t = a;
    t = Math.imul(t ^ (t >>> 15), t | 1);
    t ^= t + Math.imul(t ^ (t >>> 7), t | 61);
    return ((t ^ (t >>> 14)) >>> 0) / 4294967296;
  };
}

const WORDS = ("the of value index buffer result stream chunk offset parser render widget session process project "
  + "command terminal window event batch decode encode ready queue limit total count request answer").split(" ");
const FOLDERS = ["src/common", "src/model", "src/processes", "src/network", "src/images", "src/app/commands", "frontend/src/workspace", "tests/processes"];
const FILES = ["buffer", "process_manager", "event_queue", "capture_server", "resize", "output_join", "flow_writer", "record", "settings_store", "base64"];

function compilerLines(rand, want) {
  const pick = (list) => list[Math.floor(rand() * list.length)];
  const words = (length, start) => {
    let text = start;
    while (text.length < length) text += " " + pick(WORDS);
    return text.slice(0, length).trimEnd();
  };
  const out = [];
  let size = 0;
  let percent = 0;
  while (size < want) {
    const file = `${pick(FOLDERS)}/${pick(FILES)}.cpp`;
    const length = 60 + Math.floor(rand() * 141);
    let lines;
    const r = rand();
    if (r < 0.55) {
      percent = Math.min(100, percent + (rand() < 0.3 ? 1 : 0));
      lines = [words(length, `[${String(percent % 100).padStart(3)}%] Building CXX object ${file.replace(/\//g, "/CMakeFiles/").slice(0, 40)}.o`)];
    } else {
      const row = 1 + Math.floor(rand() * 900);
      const col = 1 + Math.floor(rand() * 60);
      const code = words(60 + Math.floor(rand() * 80), `${String(row).padStart(5)} |     auto ${pick(WORDS)} = ${pick(WORDS)}(`);
      lines = [
        words(length, `/home/dev/corvexa/${file}:${row}:${col}: warning: ${pick(WORDS)} ${pick(WORDS)} may be used uninitialized [-Wmaybe-uninitialized]`),
        code,
        `      |${" ".repeat(Math.min(col, 50))}^${"~".repeat(10 + Math.floor(rand() * 40))}${" ".repeat(8)}note: declared here`,
      ];
    }
    for (const line of lines) {
      out.push(line);
      size += line.length + 1;
    }
  }
  return out;
}

function listingLines(rand, want) {
  const pick = (list) => list[Math.floor(rand() * list.length)];
  const out = [];
  let size = 0;
  let folder = 0;
  const push = (line) => {
    out.push(line);
    size += line.length + 1;
  };
  while (size < want) {
    if (folder > 0) push("");
    push(`./${pick(FOLDERS)}/part-${folder++}:`);
    const entries = 5 + Math.floor(rand() * 30);
    push(`total ${entries * 8}`);
    for (let i = 0; i < entries; i++) {
      const dir = rand() < 0.15;
      const mode = dir ? "drwxr-xr-x" : rand() < 0.2 ? "-rwxr-xr-x" : "-rw-r--r--";
      const links = String(dir ? 2 + Math.floor(rand() * 9) : 1).padStart(2);
      const bytes = String(dir ? 4096 : Math.floor(rand() ** 3 * 9999999)).padStart(8);
      const day = String(1 + Math.floor(rand() * 28)).padStart(2);
      const time = `${String(Math.floor(rand() * 24)).padStart(2, "0")}:${String(Math.floor(rand() * 60)).padStart(2, "0")}`;
      const head = `${mode} ${links} developer developers ${bytes} Dec ${day} ${time} `;
      // Names long enough for a line of 50 to 90 bytes.
      const nameLength = Math.max(1, 50 + Math.floor(rand() * 41) - head.length);
      let name = pick(FILES);
      while (name.length < nameLength) name += "_" + pick(WORDS);
      push(head + name.slice(0, nameLength).replace(/_$/, "x") + (dir ? "" : ".cpp").slice(0, Math.max(0, nameLength - name.length)));
    }
  }
  return out;
}

const LEVELS = [
  ["INFO ", 32],
  ["DEBUG", 34],
  ["WARN ", 33],
  ["ERROR", 31],
  ["TRACE", 90],
];

function colouredLines(rand, want) {
  const pick = (list) => list[Math.floor(rand() * list.length)];
  const out = [];
  let size = 0;
  let ms = 0;
  while (size < want) {
    ms += Math.floor(rand() * 50);
    const [level, colour] = pick(LEVELS);
    const stamp = `2026-12-18T06:${String(Math.floor(ms / 60000) % 60).padStart(2, "0")}:${String(Math.floor(ms / 1000) % 60).padStart(2, "0")}.${String(ms % 1000).padStart(3, "0")}Z`;
    let message = pick(WORDS);
    const length = 20 + Math.floor(rand() * 60);
    while (message.length < length) message += " " + pick(WORDS);
    const took = rand() < 0.5 ? ` \x1b[1m${Math.floor(rand() * 999)} ms\x1b[0m` : "";
    const line = `\x1b[2m${stamp}\x1b[0m \x1b[${colour}m${level}\x1b[0m \x1b[36mcorvexa::${pick(FILES)}\x1b[0m: ${message}${took}`;
    out.push(line);
    size += line.length + 1;
  }
  return out;
}

function repeated(line, bytes) {
  return Buffer.from(line.repeat(Math.ceil(bytes / line.length)).slice(0, bytes), "latin1");
}

// Whole lines up to `bytes` (a kind whose lines vary does not cut its last one).
function joined(lines, bytes) {
  let text = "";
  for (const line of lines) {
    if (text.length + line.length + 1 > bytes) break;
    text += line + "\n";
  }
  return Buffer.from(text, "latin1");
}

/**
 * The output of `kind` of about `bytes` bytes: `data` as the program prints it and `command`, a
 * shell command that prints exactly it (given `file`, the path `data` was written to).
 */
export function makeOutput(kind, bytes) {
  switch (kind) {
    case "long":
      return { data: repeated(LONG_LINE, bytes), command: () => `yes '${LONG_LINE.trimEnd()}' | head -c ${bytes}` };
    case "yes":
      return { data: repeated("y\n", bytes), command: () => `yes | head -c ${bytes}` };
    case "compiler":
      return { data: joined(compilerLines(random(1), bytes), bytes), command: (file) => `cat '${file}'` };
    case "ls":
      return { data: joined(listingLines(random(2), bytes), bytes), command: (file) => `cat '${file}'` };
    case "ansi":
      return { data: joined(colouredLines(random(3), bytes), bytes), command: (file) => `cat '${file}'` };
    default:
      throw new Error(`unknown output kind ${kind}; the kinds are ${KINDS.join(", ")}`);
  }
}

/** What the command of round `round` prints after the output: an end of line, and its marker. */
export const endMarker = (round) => `FLOOD-END-${round}`;
export const trailer = (round) => `\n${endMarker(round)}\n`;

/** The bytes as the pty hands them on: every "\n" as "\r\n". */
export function asPtyBytes(data) {
  const out = Buffer.alloc(data.length * 2);
  let n = 0;
  for (const byte of data) {
    if (byte === 10) out[n++] = 13;
    out[n++] = byte;
  }
  return out.subarray(0, n);
}

/**
 * The last `count` lines the terminal must show after `data` and the trailer of `round`, each
 * as its cells read: the text with each change of foreground colour written as {colour} (d for
 * the default, a palette index otherwise), as styledRows reads the screen.
 */
export function expectedTail(data, round, count = 400) {
  const text = data.subarray(Math.max(0, data.length - 64 * 1024)).toString("latin1") + trailer(round);
  const lines = text.replace(/\n$/, "").split("\n");
  return lines.slice(-count).map(styledLine);
}

// One line of the output as styledRows reads it back: the SGR sequences this module writes
// (reset, bold, dim, the 8 + 8 palette colours) applied to the text that follows them.
function styledLine(line) {
  let out = "";
  let fg = "d";
  let shown = "d";
  const re = /\x1b\[([0-9;]*)m/g;
  let last = 0;
  const put = (text) => {
    for (const ch of text) {
      if (fg !== shown && ch !== " ") {
        out += `{${fg}}`;
        shown = fg;
      }
      out += ch;
    }
  };
  for (let m; (m = re.exec(line)); ) {
    put(line.slice(last, m.index));
    last = re.lastIndex;
    for (const p of (m[1] || "0").split(";").map(Number)) {
      if (p === 0 || p === 39) fg = "d";
      else if (p >= 30 && p <= 37) fg = String(p - 30);
      else if (p >= 90 && p <= 97) fg = String(p - 90 + 8);
    }
  }
  put(line.slice(last));
  return out.replace(/ +$/, "");
}

/**
 * In the page: the rows the terminal shows on its screen, wrapped rows joined back into their
 * lines, empty rows below the last text dropped; each row as its cells read (see expectedTail).
 * Self-contained, so that a page script can carry its source.
 */
export function styledRows(term) {
  const buffer = term.buffer.active;
  const rows = [];
  const cell = buffer.getNullCell();
  let shown = "d";
  for (let y = buffer.viewportY; y < buffer.viewportY + term.rows; y++) {
    const line = buffer.getLine(y);
    if (!line) break;
    // A wrapped row continues its line, colour and all; only a line's end loses its blanks.
    const continues = line.isWrapped && rows.length > 0;
    if (!continues) shown = "d";
    let text = "";
    for (let x = 0; x < term.cols; x++) {
      line.getCell(x, cell);
      const ch = cell.getChars() || " ";
      const fg = cell.isFgDefault() ? "d" : String(cell.getFgColor());
      if (fg !== shown && ch !== " ") {
        text += `{${fg}}`;
        shown = fg;
      }
      text += ch;
    }
    if (continues) rows[rows.length - 1] += text;
    else rows.push(text);
  }
  for (let i = 0; i < rows.length; i++) rows[i] = rows[i].replace(/ +$/, "");
  while (rows.length > 0 && rows.at(-1) === "") rows.pop();
  return rows;
}

/**
 * Whether the screen's rows are the last lines of `expected` (from expectedTail); answers null
 * when they are, else what differs. The top row may be the end of a line that began above.
 * Self-contained, like styledRows.
 */
export function tailDifference(rows, expected) {
  const plain = (text) => text.replace(/\{[0-9d]+\}/g, "");
  if (rows.length < 2) return `the screen shows ${rows.length} rows`;
  const want = expected.slice(-rows.length);
  if (want.length < rows.length) return "the screen shows more lines than the tail holds";
  if (!plain(want[0]).endsWith(plain(rows[0]))) return `top row ${JSON.stringify(rows[0])} does not end ${JSON.stringify(want[0])}`;
  for (let i = 1; i < rows.length; i++) {
    if (rows[i] !== want[i]) return `row ${i}: ${JSON.stringify(rows[i])} instead of ${JSON.stringify(want[i])}`;
  }
  return null;
}
