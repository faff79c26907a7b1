// @vitest-environment node
import { describe, expect, it } from "vitest";
import {
  contentStats,
  countFindings,
  EXAMPLES,
  INITIAL_DOCKERFILE,
  parseInstructions,
  sortFindings,
  validateDockerfile,
  type Finding,
} from "@/pages/tools/rules/dockerfile-validator";

// The findings as "rule@line type", the line left out for whole-file findings.
const brief = (findings: Finding[]) => findings.map((f) => `${f.rule}@${f.line ?? "-"} ${f.type}`);
// A tail that satisfies the file-level checks, so a case shows only what its own lines cause.
const QUIET_TAIL = '\nUSER app\nHEALTHCHECK CMD true\nCMD ["run"]';
const quiet = (body: string) => validateDockerfile(body + QUIET_TAIL);

describe("dockerfile validator rules", () => {
  it("finds the apt cache, the missing USER and the missing HEALTHCHECK in the initial content", () => {
    const findings = validateDockerfile(INITIAL_DOCKERFILE);
    expect(findings).toEqual([
      { type: "info", line: 4, message: "Consider cleaning apt cache with 'rm -rf /var/lib/apt/lists/*'", rule: "DL3009" },
      { type: "warning", message: "Consider adding USER instruction to avoid running as root", rule: "DL3002" },
      { type: "info", message: "Consider adding HEALTHCHECK instruction for better monitoring", rule: "DL3007" },
    ]);
  });

  it("orders the four file-level findings of an empty file by severity", () => {
    expect(brief(validateDockerfile(""))).toEqual(["DL3000@- error", "DL3025@- warning", "DL3002@- warning", "DL3007@- info"]);
  });

  it("matches no rule for a lower-case keyword", () => {
    const findings = validateDockerfile("from ubuntu:22.04" + QUIET_TAIL);
    expect(brief(findings)).toEqual(["DL3000@1 error", "DL3000@- error"]);
    expect(findings[0].message).toBe("FROM must be the first instruction");
  });

  it.each([
    ["an untagged image", "FROM node", ["DL3007@1 warning"]],
    ["scratch", "FROM scratch", ["DL3007@1 warning"]],
    ["the latest tag", "FROM node:latest", ["DL3007@1 warning"]],
    ["a pinned tag", "FROM node:20.1", []],
    ["a digest", "FROM alpine@sha256:0123abcd", []],
    ["a platform option before the image", "FROM --platform=linux/amd64 node:20", []],
    ["a context copy behind an option", "FROM a:1\nCOPY --chown=app . .", ["DL3010@2 warning"]],
    ["a context copy into ./", "FROM a:1\nADD . ./", ["DL3010@2 warning", "DL3020@2 info"]],
    ["a remote ADD", "FROM a:1\nADD https://example.com/x /x", []],
    ["a relative WORKDIR", "FROM a:1\nWORKDIR app", ["DL3002@2 warning"]],
    ["a root user", "FROM a:1\nUSER root", ["DL3002@2 warning"]],
    ["user 0", "FROM a:1\nUSER 0", ["DL3002@2 warning"]],
    ["a port with its protocol", "FROM a:1\nEXPOSE 3000/tcp", ["DL3011@2 info"]],
    ["a usual port", "FROM a:1\nEXPOSE 443", []],
    ["a shell-form command", "FROM a:1\nENTRYPOINT run me", ["DL3025@2 info"]],
    ["sudo inside a longer word", "FROM a:1\nRUN visudo -c", ["DL3004@2 warning"]],
    ["a word that only looks like sudo", "FROM a:1\nRUN echo pseudo", []],
    ["apk add without --no-cache", "FROM a:1\nRUN apk add curl", ["DL3018@2 warning"]],
    ["apk add with --no-cache", "FROM a:1\nRUN apk add --no-cache curl", []],
    ["apt-get update alone", "FROM a:1\nRUN apt-get update", ["DL3009@2 warning"]],
    ["apt cleanup named in a comment", "FROM a:1\n# rm -rf /var/lib/apt/lists/*\nRUN apt-get update && apt-get install -y x", []],
    ["every RUN after an install", "FROM a:1\nRUN true\nRUN apt-get install -y x\nRUN true", ["DL3009@3 info", "DL3009@4 info"]],
  ])("checks %s", (_name, body, expected) => {
    expect(brief(quiet(body as string)).filter((row) => !row.startsWith("DL3000@- "))).toEqual(expected);
  });

  it("suggests combining ENV once per ENV line from four on", () => {
    const envs = ["FROM a:1", "ENV A=1", "ENV B=2", "ENV C=3", "ENV D=4", "ENV E=5"].join("\n");
    expect(brief(quiet(envs))).toEqual(["DL3006@2 info", "DL3006@3 info", "DL3006@4 info", "DL3006@5 info", "DL3006@6 info"]);
    expect(brief(quiet("FROM a:1\nENV A=1\nENV B=2\nENV C=3"))).toEqual([]);
  });

  it.each([
    ["Basic Example", ["DL3010@8 warning"]],
    ["Python Example", ["DL3010@15 warning", "DL3011@21 info"]],
    ["Multi-stage Example", ["DL3010@8 warning"]],
  ])("checks the %s", (label, expected) => {
    const example = EXAMPLES.find((e) => e.label === label)!;
    expect(brief(validateDockerfile(example.content))).toEqual(expected);
  });

  it("names the exposed port in its message", () => {
    const python = EXAMPLES.find((e) => e.label === "Python Example")!;
    expect(validateDockerfile(python.content)[1].message).toBe("Document why port 8000 is exposed");
  });

  it("reads lines, options and continuation lines as the parser reports them", () => {
    const [, healthcheck] = parseInstructions("FROM a:1\nHEALTHCHECK --interval=5s \\\n  CMD curl -f x");
    expect(healthcheck).toEqual({
      keyword: "HEALTHCHECK",
      line: 2,
      args: ["CMD", "curl", "-f", "x"],
      text: "HEALTHCHECK --interval=5s CMD curl -f x",
    });
  });

  it("turns a parser failure into one finding", () => {
    const broken = () => {
      throw new Error("bad input");
    };
    expect(validateDockerfile("FROM a", broken)).toEqual([{ type: "error", message: "Failed to parse Dockerfile: bad input", rule: "PARSE_ERROR" }]);
    expect(validateDockerfile("FROM a", () => { throw new Error(""); })[0].message).toBe("Failed to parse Dockerfile: Unknown error");
  });

  it("sorts by line, then severity, keeping the order of equals", () => {
    const f = (type: Finding["type"], rule: string, line?: number): Finding => ({ type, rule, message: rule, line });
    const sorted = sortFindings([f("info", "a"), f("info", "b", 3), f("error", "c"), f("warning", "d", 3), f("info", "e", 1), f("info", "g", 3)]);
    expect(sorted.map((x) => x.rule)).toEqual(["e", "d", "b", "g", "c", "a"]);
  });

  it("counts findings and content", () => {
    expect(countFindings(validateDockerfile(""))).toEqual({ errors: 1, warnings: 2, suggestions: 1 });
    expect(contentStats("")).toBe("");
    expect(contentStats("FROM a\n")).toBe("7 characters • 2 lines");
  });

  it("parses without Node's Buffer, as in the web view, and leaves none behind", () => {
    const holder = globalThis as { Buffer?: unknown };
    const saved = holder.Buffer;
    delete holder.Buffer;
    try {
      expect(brief(validateDockerfile("\uFEFFFROM a:1" + QUIET_TAIL))).toEqual([]);
      expect(brief(validateDockerfile(INITIAL_DOCKERFILE))).toEqual(["DL3009@4 info", "DL3002@- warning", "DL3007@- info"]);
      expect("Buffer" in globalThis).toBe(false);
    } finally {
      holder.Buffer = saved;
    }
  });
});
