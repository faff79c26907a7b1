// Rules of the Dockerfile validator page: a fixed set of best-practice checks over the parsed
// instructions, and the order the findings are shown in.
import { DockerfileParser } from "dockerfile-ast";

export type Severity = "error" | "warning" | "info";

export interface Finding {
  type: Severity;
  /** 1-based line of the instruction; absent for findings about the whole file. */
  line?: number;
  message: string;
  rule: string;
}

/** What the rules read of one instruction. */
export interface InstructionFacts {
  /** As written: the rules compare with upper-case words, so "from" is no FROM. */
  keyword: string;
  line: number;
  /** Without the leading "--" options of the instructions that take them. */
  args: string[];
  /** The upper-case keyword and every raw argument, options included, joined by single spaces. */
  text: string;
}

// Shown after this wait, so that a quick answer still reads as a check having run.
export const VALIDATION_DELAY_MS = 500;

const FLAGGED = new Set(["FROM", "RUN", "COPY", "ADD", "CMD", "ENTRYPOINT", "HEALTHCHECK"]);
const DOCUMENTED_PORTS = new Set(["80", "443", "8080", "3000"]);
const APT_LISTS = "/var/lib/apt/lists/*";

type BufferHolder = { Buffer?: { from(text: string): Uint8Array } };

// The parser reads the byte-order mark through Node's Buffer, which a web view lacks. It gets a
// stand-in for the UTF-8 encoding only, and only while the (synchronous) parse runs, so no other
// code in the page ever sees a Buffer and takes itself to be running in Node.
function withUtf8Buffer<T>(run: () => T): T {
  const holder = globalThis as BufferHolder;
  if (holder.Buffer !== undefined) return run();
  holder.Buffer = { from: (text: string) => new TextEncoder().encode(text) };
  try {
    return run();
  } finally {
    delete holder.Buffer;
  }
}

export function parseInstructions(content: string): InstructionFacts[] {
  return withUtf8Buffer(() => readInstructions(content));
}

function readInstructions(content: string): InstructionFacts[] {
  return DockerfileParser.parse(content)
    .getInstructions()
    .map((instruction) => {
      const keyword = instruction.getInstruction();
      let args = instruction.getArguments().map((argument) => argument.getValue());
      if (FLAGGED.has(keyword)) {
        const firstPlain = args.findIndex((value) => !value.startsWith("--"));
        args = firstPlain === -1 ? [] : args.slice(firstPlain);
      }
      // The parser's own text: the upper-case keyword and the raw arguments, options included
      // (some instruction kinds leave their options out of getArguments()).
      return { keyword, line: instruction.getRange().start.line + 1, args, text: instruction.toString() };
    });
}

const RANK: Record<Severity, number> = { error: 0, warning: 1, info: 2 };

/** Lined findings first, by line then severity; the rest by severity; ties keep their order. */
export function sortFindings(findings: readonly Finding[]): Finding[] {
  return [...findings].sort((a, b) => {
    if (a.line !== undefined && b.line !== undefined) return a.line - b.line || RANK[a.type] - RANK[b.type];
    if (a.line !== undefined) return -1;
    if (b.line !== undefined) return 1;
    return RANK[a.type] - RANK[b.type];
  });
}

export function checkInstructions(instructions: readonly InstructionFacts[], content: string): Finding[] {
  const findings: Finding[] = [];
  const add = (type: Severity, line: number | undefined, message: string, rule: string) =>
    findings.push(line === undefined ? { type, message, rule } : { type, line, message, rule });
  const seen = { from: false, healthcheck: false, user: false, command: false, aptInstall: false };
  const envCount = instructions.filter((instruction) => instruction.keyword === "ENV").length;

  if (instructions.length > 0 && instructions[0].keyword !== "FROM")
    add("error", instructions[0].line, "FROM must be the first instruction", "DL3000");

  for (const { keyword, line, args, text } of instructions) {
    const first = args[0];
    const last = args[args.length - 1];
    switch (keyword) {
      case "FROM":
        seen.from = true;
        if (first !== undefined && (first.includes(":latest") || !first.includes(":")))
          add("warning", line, "Avoid using 'latest' tag or specify a specific version", "DL3007");
        break;
      case "RUN":
        if (text.includes("apt-get update") && !text.includes("apt-get install"))
          add("warning", line, "apt-get update should be chained with install in the same RUN", "DL3009");
        if (text.includes("apt-get install")) seen.aptInstall = true;
        if (text.includes("apk add") && !text.includes("--no-cache"))
          add("warning", line, "Use --no-cache with apk add to reduce image size", "DL3018");
        if (seen.aptInstall && !content.includes(APT_LISTS))
          add("info", line, "Consider cleaning apt cache with 'rm -rf /var/lib/apt/lists/*'", "DL3009");
        if (text.includes("sudo")) add("warning", line, "Avoid using sudo in RUN instructions", "DL3004");
        break;
      case "COPY":
      case "ADD":
        if (args.length >= 2 && first === "." && (last === "." || last === "./"))
          add("warning", line, "Avoid copying entire context, be specific about files", "DL3010");
        if (keyword === "ADD" && args.length >= 2 && !first.startsWith("http"))
          add("info", line, "Prefer COPY over ADD for local files", "DL3020");
        break;
      case "WORKDIR":
        if (first !== undefined && !first.startsWith("/")) add("warning", line, "Use absolute paths in WORKDIR", "DL3002");
        break;
      case "USER":
        seen.user = true;
        if (first === "root" || first === "0") add("warning", line, "Avoid running as root user", "DL3002");
        break;
      case "EXPOSE":
        if (first !== undefined && !DOCUMENTED_PORTS.has(first)) add("info", line, `Document why port ${first} is exposed`, "DL3011");
        break;
      case "CMD":
      case "ENTRYPOINT":
        seen.command = true;
        if (!text.includes("[")) add("info", line, "Use exec form for CMD/ENTRYPOINT for better signal handling", "DL3025");
        break;
      case "HEALTHCHECK":
        seen.healthcheck = true;
        break;
      case "ENV":
        if (envCount > 3) add("info", line, "Consider combining multiple ENV instructions to reduce layers", "DL3006");
        break;
    }
  }

  if (!seen.from) add("error", undefined, "Dockerfile must contain at least one FROM instruction", "DL3000");
  if (!seen.command) add("warning", undefined, "Add CMD or ENTRYPOINT to specify what the container should run", "DL3025");
  if (!seen.healthcheck) add("info", undefined, "Consider adding HEALTHCHECK instruction for better monitoring", "DL3007");
  if (!seen.user) add("warning", undefined, "Consider adding USER instruction to avoid running as root", "DL3002");
  return findings;
}

export function validateDockerfile(content: string, parse: (text: string) => InstructionFacts[] = parseInstructions): Finding[] {
  let findings: Finding[];
  try {
    findings = checkInstructions(parse(content), content);
  } catch (error) {
    const message = error instanceof Error && error.message ? error.message : "Unknown error";
    findings = [{ type: "error", message: `Failed to parse Dockerfile: ${message}`, rule: "PARSE_ERROR" }];
  }
  return sortFindings(findings);
}

export interface FindingCounts {
  errors: number;
  warnings: number;
  suggestions: number;
}

export function countFindings(findings: readonly Finding[]): FindingCounts {
  const count = (type: Severity) => findings.filter((finding) => finding.type === type).length;
  return { errors: count("error"), warnings: count("warning"), suggestions: count("info") };
}

export const SEVERITY_LABEL: Record<Severity, { label: string; icon: string }> = {
  error: { label: "Error", icon: "🚫" },
  warning: { label: "Warning", icon: "⚠️" },
  info: { label: "Info", icon: "💡" },
};

/** "{n} characters • {m} lines": UTF-16 code units, and line breaks plus one. */
export function contentStats(content: string): string {
  return content === "" ? "" : `${content.length} characters • ${content.split("\n").length} lines`;
}

const HEALTH = (port: number) => [
  "HEALTHCHECK --interval=30s --timeout=3s --start-period=60s --retries=3 \\",
  `  CMD curl -f http://localhost:${port}/health || exit 1`,
];

export const INITIAL_DOCKERFILE = [
  "# Example Dockerfile",
  "FROM ubuntu:20.04",
  "",
  "RUN apt-get update && apt-get install -y \\",
  "    curl \\",
  "    wget \\",
  "    git",
  "",
  "COPY . /app",
  "WORKDIR /app",
  "",
  "EXPOSE 3000",
  'CMD ["npm", "start"]',
].join("\n");

export const EXAMPLES: { label: string; content: string }[] = [
  {
    label: "Basic Example",
    content: [
      "FROM node:16-alpine",
      "",
      "WORKDIR /app",
      "",
      "COPY package*.json ./",
      "RUN npm ci --only=production",
      "",
      "COPY . .",
      "",
      "EXPOSE 3000",
      "USER node",
      "",
      ...HEALTH(3000),
      "",
      'CMD ["npm", "start"]',
    ].join("\n"),
  },
  {
    label: "Python Example",
    content: [
      "FROM python:3.9-slim",
      "",
      "WORKDIR /app",
      "",
      "# Install system dependencies",
      "RUN apt-get update && apt-get install -y \\",
      "    gcc \\",
      "    && rm -rf /var/lib/apt/lists/*",
      "",
      "# Install Python dependencies",
      "COPY requirements.txt .",
      "RUN pip install --no-cache-dir -r requirements.txt",
      "",
      "# Copy application",
      "COPY . .",
      "",
      "# Create non-root user",
      "RUN useradd --create-home --shell /bin/bash app",
      "USER app",
      "",
      "EXPOSE 8000",
      "",
      "HEALTHCHECK --interval=30s --timeout=10s --start-period=5s --retries=3 \\",
      "  CMD curl -f http://localhost:8000/health || exit 1",
      "",
      'CMD ["python", "app.py"]',
    ].join("\n"),
  },
  {
    label: "Multi-stage Example",
    content: [
      "# Build stage",
      "FROM node:16-alpine AS builder",
      "",
      "WORKDIR /app",
      "COPY package*.json ./",
      "RUN npm ci",
      "",
      "COPY . .",
      "RUN npm run build",
      "",
      "# Production stage",
      "FROM node:16-alpine AS production",
      "",
      "WORKDIR /app",
      "",
      "# Create app user",
      "RUN addgroup -g 1001 -S nodejs",
      "RUN adduser -S nextjs -u 1001",
      "",
      "# Copy built application",
      "COPY --from=builder --chown=nextjs:nodejs /app/dist ./dist",
      "COPY --from=builder /app/package*.json ./",
      "",
      "RUN npm ci --only=production && npm cache clean --force",
      "",
      "USER nextjs",
      "",
      "EXPOSE 3000",
      "",
      ...HEALTH(3000),
      "",
      'CMD ["node", "dist/server.js"]',
    ].join("\n"),
  },
];
