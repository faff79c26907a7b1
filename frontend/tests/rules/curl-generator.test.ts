// @vitest-environment node
import { execFileSync } from "node:child_process";
import { describe, expect, it } from "vitest";
import {
  applyCommonHeader,
  applyPreset,
  generateCommand,
  importCommand,
  initialConfig,
  parseTimeout,
  requestAddress,
  shellQuote,
  type CurlConfig,
} from "@/pages/tools/rules/curl-generator";

const hostile = ["$(touch /tmp/corvexa-pwned)", "`id`", 'say "hi"', "back\\slash", "it's", "a\nb", "$HOME ${PATH}", "*"];

function withValues(value: string): CurlConfig {
  const config = initialConfig();
  return {
    ...config,
    method: "POST",
    url: `http://127.0.0.1/x?v=${value}`,
    headers: [{ key: "X-Test", value, enabled: true }],
    bodyType: "raw",
    body: value,
    auth: { ...config.auth, type: "basic", username: value, password: value },
    options: { ...config.options, timeout: 45, includeHeaders: true },
  };
}

// The command's words as a shell splits them: "curl" replaced by printf, one word per NUL.
function shellWords(command: string): string[] {
  const script = command.replace(/^curl /, "printf '%s\\0' ");
  return execFileSync("/bin/sh", ["-c", script], { encoding: "utf8" }).split("\0").slice(0, -1);
}

describe("cURL generator rules", () => {
  it("writes the initial form as a GET with two headers", () => {
    expect(generateCommand(initialConfig()).oneLine).toBe(
      "curl -H 'Content-Type: application/json' -H 'Accept: application/json' 'https://api.example.com/endpoint'",
    );
    expect(generateCommand(initialConfig()).multiLine.split("\n")).toHaveLength(4);
  });

  it.each(hostile)("keeps %j as text in both forms", (value) => {
    const { oneLine, multiLine } = generateCommand(withValues(value));
    for (const command of [oneLine, multiLine]) {
      execFileSync("/bin/sh", ["-n", "-c", command]);
      expect(shellWords(command)).toEqual([
        "-X",
        "POST",
        "-H",
        `X-Test: ${value}`,
        "-u",
        `${value}:${value}`,
        "-d",
        value,
        "--max-time",
        "45",
        "-i",
        `http://127.0.0.1/x?v=${value}`,
      ]);
    }
  });

  it("adds query pairs, auth headers and options in order", () => {
    const config = initialConfig();
    expect(requestAddress({ url: "http://h/p", queryParams: [{ key: "q", value: "a b&c", enabled: true }] })).toBe("http://h/p?q=a%20b%26c");
    expect(requestAddress({ url: "http://h/p?x=1", queryParams: [{ key: "q", value: "1", enabled: true }] })).toBe("http://h/p?x=1&q=1");
    const bearer = generateCommand({ ...config, auth: { ...config.auth, type: "bearer", token: "t" }, options: { ...config.options, followRedirects: true, verifySSL: false } });
    expect(bearer.oneLine).toBe(
      "curl -H 'Content-Type: application/json' -H 'Accept: application/json' -H 'Authorization: Bearer t' -L -k 'https://api.example.com/endpoint'",
    );
    const noUser = generateCommand({ ...config, auth: { ...config.auth, type: "basic", password: "p" } });
    expect(noUser.oneLine).not.toContain("-u");
    const form = generateCommand({
      ...config,
      headers: [],
      bodyType: "form-data",
      formFields: [{ key: "file", value: "@/path/to/file.txt", type: "file", enabled: true }],
      options: { ...config.options, silent: true },
    });
    expect(form.oneLine).toBe("curl -F 'file=@/path/to/file.txt' -s 'https://api.example.com/endpoint'");
    expect(form.multiLine).toBe("curl \\\n  -F 'file=@/path/to/file.txt' -s 'https://api.example.com/endpoint'");
    expect([parseTimeout(""), parseTimeout("0"), parseTimeout("45"), parseTimeout("x")]).toEqual([30, 30, 45, 30]);
    expect(shellQuote("it's")).toBe("'it'\\''s'");
  });

  it.each([
    [
      "the time limit and the address after it share a line",
      { headers: [{ key: "A", value: "1", enabled: true }], options: { timeout: 45 } },
      ["curl \\", "  -H 'A: 1' \\", "  --max-time 45 'https://api.example.com/endpoint'"],
    ],
    [
      "urlencoded fields stay on the line, the address after them starts its own",
      { headers: [], method: "POST", bodyType: "form-urlencoded", formFields: [{ key: "a", value: "1", type: "text", enabled: true }, { key: "b", value: "2", type: "text", enabled: true }] },
      ["curl -X 'POST' -d 'a=1' -d 'b=2' \\", "  'https://api.example.com/endpoint'"],
    ],
    [
      "a raw body starts a line, the address follows it there",
      { headers: [], method: "POST", bodyType: "raw", body: "{}" },
      ["curl -X 'POST' \\", "  -d '{}' 'https://api.example.com/endpoint'"],
    ],
    [
      "credentials and multipart fields each start a line, and so does the address after them",
      { headers: [], bodyType: "form-data", formFields: [{ key: "f", value: "@a", type: "file", enabled: true }], auth: { type: "basic", username: "u", password: "p" } },
      ["curl \\", "  -u 'u:p' \\", "  -F 'f=@a' \\", "  'https://api.example.com/endpoint'"],
    ],
    [
      "an address that does not begin with http stays on the line of the header before it",
      { headers: [{ key: "A", value: "1", enabled: true }], url: "localhost:8080/items" },
      ["curl \\", "  -H 'A: 1' 'localhost:8080/items'"],
    ],
    [
      "an address after a bare flag stays on its line",
      { headers: [{ key: "A", value: "1", enabled: true }], options: { includeHeaders: true } },
      ["curl \\", "  -H 'A: 1' -i 'https://api.example.com/endpoint'"],
    ],
  ])("multi-line form: %s", (_name, change, lines) => {
    const config = initialConfig();
    const { options, auth, ...rest } = change as Partial<CurlConfig> & { options?: Partial<CurlConfig["options"]>; auth?: Partial<CurlConfig["auth"]> };
    const command = generateCommand({ ...config, ...rest, options: { ...config.options, ...options }, auth: { ...config.auth, ...auth } });
    expect(command.multiLine.split("\n")).toEqual(lines);
    expect(command.multiLine.replace(/ \\\n {2}/g, " ")).toBe(command.oneLine);
  });

  it("fills common headers and applies presets", () => {
    const rows = initialConfig().headers;
    const accept = applyCommonHeader([{ ...rows[0] }, { key: "Accept", value: "x", enabled: false }, rows[2]], "Accept", "application/json");
    expect(accept[1]).toEqual({ key: "Accept", value: "application/json", enabled: true });
    const apiKey = applyCommonHeader(rows, "X-API-Key", "your-api-key");
    expect(apiKey).toHaveLength(3);
    expect(apiKey[2]).toEqual({ key: "X-API-Key", value: "your-api-key", enabled: true });
    expect(applyCommonHeader(apiKey, "Origin", "o")).toHaveLength(4);
    const auth = applyPreset(initialConfig(), "auth-get");
    expect(auth.auth.type).toBe("bearer");
    expect(auth.headers.map((r) => r.key)).toEqual(["Accept", ""]);
    const json = applyPreset({ ...initialConfig(), options: { ...initialConfig().options, verbose: true } }, "json-post");
    expect([json.method, json.bodyType, json.options.verbose]).toEqual(["POST", "raw", true]);
  });

  it("imports a pasted command by its words without running it", () => {
    const imported = importCommand(initialConfig(), `curl -X 'PUT' -H "X-A:1:2" -d '{"a":1}' https://h.test/p "https://quoted.test" $(rm -rf ~)`);
    expect(imported.method).toBe("PUT");
    expect(imported.headers).toEqual([
      { key: "X-A", value: "1:2", enabled: true },
      { key: "", value: "", enabled: false },
    ]);
    expect([imported.body, imported.bodyType, imported.url]).toEqual(["{a:1}", "raw", "https://h.test/p"]);
    const spaced = importCommand(initialConfig(), "curl -H 'Content-Type: application/json' https://h.test");
    expect(spaced.headers[0]).toEqual({ key: "Content-Type", value: "", enabled: true });
  });
});
