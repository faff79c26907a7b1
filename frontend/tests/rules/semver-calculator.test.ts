// @vitest-environment node
import { describe, expect, it } from "vitest";
import { bumpVersion, compareVersions, parseVersion, testRange, type BumpKind } from "@/pages/tools/rules/semver-calculator";

describe("semantic versions", () => {
  it.each([
    ["v1.2.3-rc.1+build.5", { version: "1.2.3-rc.1+build.5", major: 1, minor: 2, patch: 3, preRelease: "rc.1", build: "build.5", isValid: true }],
    ["01.2.3", { major: 1, isValid: true }],
    ["V1.2.3", { isValid: false }],
    ["1.2", { isValid: false, major: 0 }],
  ])("parses %s", (text, expected) => {
    expect(parseVersion(text)).toMatchObject(expected);
  });

  it.each([
    ["1.0.0", "1.1.0", "less", "1.0.0 is less than 1.1.0 (minor version difference)"],
    ["v2.0.0", "1.9.9", "greater", "v2.0.0 is greater than 1.9.9 (major version difference)"],
    ["1.0.0-alpha.10", "1.0.0-alpha.2", "less", "1.0.0-alpha.10 is less than 1.0.0-alpha.2 (pre-release comparison)"],
    ["1.0.0-alpha.1", "1.0.0", "less", "1.0.0-alpha.1 is less than 1.0.0 (pre-release < release)"],
    ["1.0.0", "1.0.0-rc.1", "greater", "1.0.0 is greater than 1.0.0-rc.1 (release > pre-release)"],
    ["1.0.0+build.5", "1.0.0", "equal", "1.0.0+build.5 is equal to 1.0.0"],
    ["x", "1.0.0", "equal", "Invalid version format"],
  ])("%s against %s", (a, b, result, message) => {
    expect(compareVersions(a, b)).toEqual({ result, message });
  });

  it.each([
    ["^1.0.0", "1.0.5", true, "1.0.5 satisfies caret range ^1.0.0"],
    ["^1.2.0", "1.1.9", false, "Minor version too low: 1 < 2"],
    ["^1.2.3", "1.2.1", false, "Patch version too low: 1 < 3"],
    ["^2.0.0", "1.2.1", false, "Major version mismatch: 1 vs 2"],
    ["~1.2.0", "1.3.0", false, "Major or minor version mismatch"],
    ["~1.2.0", "1.2.7", true, "1.2.7 satisfies tilde range ~1.2.0"],
    ["1.0.0", "1.0.0", true, "1.0.0 exactly matches 1.0.0"],
    [">=1.0.0", "1.0.0", true, "1.0.0 is greater than or equal to 1.0.0"],
    [">=1.0.0", "0.9.0", false, "0.9.0 is less than 1.0.0"],
    [">1.0.0", "1.0.0", false, "1.0.0 is not greater than 1.0.0"],
    [">x", "1.0.0", false, "1.0.0 is not greater than x"],
    [">=x", "1.0.0", false, "Invalid range format"],
    ["^x", "1.0.0", false, "Invalid range format"],
    ["<2.0.0", "1.0.0", false, "Unsupported range format"],
    ["1.0.0", "v1.0.0", false, "Unsupported range format"],
    ["^1.0.0", "one", false, "Invalid version format"],
  ])("range %s with %s", (range, test, matches, message) => {
    expect(testRange(test, range)).toEqual({ matches, message });
  });

  it.each<[string, BumpKind, string]>([
    ["1.2.3", "major", "2.0.0"],
    ["1.2.3-rc.1", "minor", "1.3.0"],
    ["1.2.3+b", "patch", "1.2.4"],
    ["1.2.3", "pre-release", "1.2.4-beta.1"],
    ["nope", "major", "nope"],
  ])("bumps %s by %s", (text, kind, result) => {
    expect(bumpVersion(text, kind, "beta")).toBe(result);
  });
});
