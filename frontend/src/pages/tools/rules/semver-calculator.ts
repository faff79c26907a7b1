// The semantic version page's own rules: a plain parse, a comparison whose pre-release order is
// plain text order, bumps, and four simple range forms. They are deliberately simpler than the
// precedence and range grammars of package managers.
export interface ParsedVersion {
  version: string;
  major: number;
  minor: number;
  patch: number;
  preRelease: string | null;
  build: string | null;
  isValid: boolean;
}

export type Order = "greater" | "less" | "equal";
export interface Comparison {
  result: Order;
  message: string;
}
export interface RangeResult {
  matches: boolean;
  message: string;
}

const VERSION = /^(\d+)\.(\d+)\.(\d+)(?:-([0-9A-Za-z.-]+))?(?:\+([0-9A-Za-z.-]+))?$/;

export function parseVersion(text: string): ParsedVersion {
  const version = text.startsWith("v") ? text.slice(1) : text;
  const m = VERSION.exec(version);
  if (!m) return { version, major: 0, minor: 0, patch: 0, preRelease: null, build: null, isValid: false };
  return { version, major: Number(m[1]), minor: Number(m[2]), patch: Number(m[3]), preRelease: m[4] ?? null, build: m[5] ?? null, isValid: true };
}

export function compareVersions(text1: string, text2: string): Comparison {
  const a = parseVersion(text1);
  const b = parseVersion(text2);
  if (!a.isValid || !b.isValid) return { result: "equal", message: "Invalid version format" };
  const differ = (x: number, y: number, part: string): Comparison => {
    const result = x > y ? "greater" : "less";
    return { result, message: `${text1} is ${result} than ${text2} (${part} version difference)` };
  };
  if (a.major !== b.major) return differ(a.major, b.major, "major");
  if (a.minor !== b.minor) return differ(a.minor, b.minor, "minor");
  if (a.patch !== b.patch) return differ(a.patch, b.patch, "patch");
  if (a.preRelease !== null && b.preRelease !== null) {
    if (a.preRelease === b.preRelease) return { result: "equal", message: `${text1} is equal to ${text2}` };
    const result = a.preRelease > b.preRelease ? "greater" : "less";
    return { result, message: `${text1} is ${result} than ${text2} (pre-release comparison)` };
  }
  if (a.preRelease !== null) return { result: "less", message: `${text1} is less than ${text2} (pre-release < release)` };
  if (b.preRelease !== null) return { result: "greater", message: `${text1} is greater than ${text2} (release > pre-release)` };
  return { result: "equal", message: `${text1} is equal to ${text2}` };
}

const INVALID_RANGE: RangeResult = { matches: false, message: "Invalid range format" };

export function testRange(test: string, range: string): RangeResult {
  const v = parseVersion(test);
  if (!v.isValid) return { matches: false, message: "Invalid version format" };
  if (range.startsWith("^")) {
    const r = parseVersion(range.slice(1));
    if (!r.isValid) return INVALID_RANGE;
    if (v.major !== r.major) return { matches: false, message: `Major version mismatch: ${v.major} vs ${r.major}` };
    if (v.minor < r.minor) return { matches: false, message: `Minor version too low: ${v.minor} < ${r.minor}` };
    if (v.minor === r.minor && v.patch < r.patch) return { matches: false, message: `Patch version too low: ${v.patch} < ${r.patch}` };
    return { matches: true, message: `${test} satisfies caret range ${range}` };
  }
  if (range.startsWith("~")) {
    const r = parseVersion(range.slice(1));
    if (!r.isValid) return INVALID_RANGE;
    if (v.major !== r.major || v.minor !== r.minor) return { matches: false, message: "Major or minor version mismatch" };
    if (v.patch < r.patch) return { matches: false, message: `Patch version too low: ${v.patch} < ${r.patch}` };
    return { matches: true, message: `${test} satisfies tilde range ${range}` };
  }
  if (range === test) return { matches: true, message: `${test} exactly matches ${range}` };
  if (range.startsWith(">=")) {
    const bound = range.slice(2);
    if (!parseVersion(bound).isValid) return INVALID_RANGE;
    return compareVersions(test, bound).result === "less"
      ? { matches: false, message: `${test} is less than ${bound}` }
      : { matches: true, message: `${test} is greater than or equal to ${bound}` };
  }
  if (range.startsWith(">")) {
    const bound = range.slice(1);
    return compareVersions(test, bound).result === "greater"
      ? { matches: true, message: `${test} is greater than ${bound}` }
      : { matches: false, message: `${test} is not greater than ${bound}` };
  }
  return { matches: false, message: "Unsupported range format" };
}

export type BumpKind = "major" | "minor" | "patch" | "pre-release";

export function bumpVersion(text: string, kind: BumpKind, identifier: string): string {
  const v = parseVersion(text);
  if (!v.isValid) return text;
  switch (kind) {
    case "major":
      return `${v.major + 1}.0.0`;
    case "minor":
      return `${v.major}.${v.minor + 1}.0`;
    case "patch":
      return `${v.major}.${v.minor}.${v.patch + 1}`;
    case "pre-release":
      return `${v.major}.${v.minor}.${v.patch + 1}-${identifier}.1`;
  }
}

export const COMMON_VERSIONS: readonly [string, string][] = [
  ["Initial Release", "1.0.0"],
  ["Patch Update", "1.0.1"],
  ["Minor Update", "1.1.0"],
  ["Major Update", "2.0.0"],
  ["Pre-release", "1.0.0-alpha.1"],
  ["Beta Release", "1.0.0-beta.1"],
  ["Release Candidate", "1.0.0-rc.1"],
];

export const COMMON_RANGES: readonly [string, string, string][] = [
  ["Caret Range", "^1.0.0", "Compatible within same major version"],
  ["Tilde Range", "~1.0.0", "Compatible within same minor version"],
  ["Exact Version", "1.0.0", "Exact version match only"],
  ["Greater Than", ">1.0.0", "Any version greater than specified"],
  ["Greater or Equal", ">=1.0.0", "Version greater than or equal to specified"],
];
