// The DNS and WHOIS page against scripted loopback servers: ldns-testns answers the DNS queries,
// two small WHOIS servers (a registry that refers, and the registrar it refers to) the WHOIS one.
// The test host sends its queries there instead of port 53 and IANA's server.

import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import { createServer } from "node:net";
import { mkdtemp, writeFile } from "node:fs/promises";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { eventually, startApp } from "./harness.mjs";

let app;
let dns;
const whoisServers = [];

function entry(type, name, answers) {
  return `ENTRY_BEGIN\nMATCH opcode qtype qname\nADJUST copy_id\nREPLY QR RD RA NOERROR\nSECTION QUESTION\n${name} IN ${type}\nSECTION ANSWER\n${answers.join("\n")}\nENTRY_END\n`;
}

async function startDns() {
  const dir = await mkdtemp(join(tmpdir(), "corvexa-dns-page-"));
  const answers = join(dir, "answers");
  await writeFile(
    answers,
    entry("A", "example.test.", ["example.test. 300 IN A 192.0.2.1", "example.test. 300 IN A 192.0.2.2"]) +
      entry("MX", "example.test.", ["example.test. 7200 IN MX 0 mail.example.test."]) +
      entry("A", "empty.test.", []),
  );
  const child = spawn("ldns-testns", ["-r", answers], { stdio: ["pipe", "pipe", "ignore"] });
  const port = await new Promise((resolve, reject) => {
    let seen = "";
    child.stdout.on("data", (chunk) => {
      seen += chunk;
      const found = /Listening on port (\d+)/.exec(seen);
      if (found) resolve(Number(found[1]));
    });
    child.once("exit", () => reject(new Error("ldns-testns ended: " + seen)));
  });
  return { child, port };
}

// A WHOIS server answers one text to whatever it is asked, then closes.
function whoisServer(host, port, answer) {
  const server = createServer((socket) => {
    socket.once("data", () => socket.end(answer));
  });
  whoisServers.push(server);
  return new Promise((resolve, reject) => {
    server.once("error", reject);
    server.listen(port, host, () => resolve(server.address().port));
  });
}

before(async () => {
  dns = await startDns();
  const port = await whoisServer("127.0.0.1", 0, "% registry\nrefer: 127.0.0.2\n\ndomain: EXAMPLE.TEST\n");
  await whoisServer(
    "127.0.0.2",
    port,
    "Domain Name: EXAMPLE.TEST\nRegistrar: Loopback Registrar Inc.\nCreation Date: 2001-02-03T04:05:06Z\n" +
      "Registry Expiry Date: sometime next year\nName Server: NS1.EXAMPLE.TEST\nName Server: ns2.example.test\n" +
      "Domain Status: clientTransferProhibited https://icann.org/epp\nRegistrant Organization: Example Org\n",
  );
  app = await startApp({ hostArgs: ["--dns-port", String(dns.port), "--whois-server", "127.0.0.1", "--whois-port", String(port)] });
  await app.page.setViewportSize({ width: 1280, height: 900 });
});
after(async () => {
  dns?.child.kill();
  for (const server of whoisServers) server.close();
  await app?.close();
});

const page = () => app.page;

test("DNS lookup shows the scripted records, the empty answer and the empty-domain message", async () => {
  await app.goto("/dns-lookup");
  await page().getByTestId("dns-lookup").waitFor();
  await page().getByLabel("Domain Name").fill(" ");
  await page().getByRole("button", { name: "Lookup DNS Records" }).click();
  await page().getByText("Please enter a domain name").waitFor();

  await page().getByLabel("Domain Name").fill("example.test");
  await page().getByLabel("Custom Nameserver (optional)").fill(" 127.0.0.1 ");
  await page().getByRole("button", { name: "Lookup DNS Records" }).click();
  const result = page().getByTestId("dns-result");
  await result.getByText("DNS Records for example.test").waitFor();
  await eventually(async () => assert.equal(await result.getByTestId("dns-record").count(), 2), "two A records");
  await result.getByText("192.0.2.2", { exact: true }).waitFor();
  await result.getByText("TTL: 5m").first().waitFor();
  await result.getByText("Nameserver: 127.0.0.1", { exact: false }).waitFor();

  await page().getByLabel("Record Type").selectOption("MX");
  await page().getByRole("button", { name: "Lookup DNS Records" }).click();
  await result.getByText("Priority: 0").waitFor();
  await result.getByText("TTL: 2h").waitFor();
  await result.getByText("mail.example.test", { exact: true }).waitFor();

  await page().getByLabel("Domain Name").fill("empty.test");
  await page().getByLabel("Record Type").selectOption("A");
  await page().getByRole("button", { name: "Lookup DNS Records" }).click();
  await result.getByText("No A records found for empty.test.").waitFor();

  await page().getByLabel("Custom Nameserver (optional)").fill("not-an-address");
  await page().getByRole("button", { name: "Lookup DNS Records" }).click();
  await page().getByText("Invalid nameserver IP address: not-an-address").waitFor();
});

test("WHOIS follows the referral and shows the registrar's rows", async () => {
  await app.goto("/dns-lookup");
  await page().getByTestId("dns-lookup").waitFor();
  await page().getByRole("tab", { name: "WHOIS Lookup" }).click();
  await page().getByLabel("Domain Name").fill("Example.Test");
  await page().getByRole("button", { name: "WHOIS Lookup" }).click();
  const result = page().getByTestId("whois-result");
  await result.getByText("WHOIS Information for example.test").waitFor();
  await result.getByText("Loopback Registrar Inc.").waitFor();
  await result.getByText("sometime next year").waitFor();
  await result.getByText("ns1.example.test", { exact: true }).waitFor();
  await result.getByText("clientTransferProhibited", { exact: true }).waitFor();
  await result.getByText("Example Org").waitFor();
  assert.deepEqual(app.pageErrors, []);
});
