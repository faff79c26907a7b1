// The network tool pages in a real browser against the test host and loopback peers only: every
// page opens from the home page and the palette; the webhook server shows a request that curl sent;
// the REST tester, the security headers page and the certificate inspector show what their peers
// answered; each page shows its error texts.

import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { execFile, spawn } from "node:child_process";
import { createServer } from "node:http";
import { createServer as createNetServer } from "node:net";
import { mkdtemp, readFile } from "node:fs/promises";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { promisify } from "node:util";
import { eventually, freePort, openFromPalette, startApp } from "./harness.mjs";

const run = promisify(execFile);

let app;
let peer;
let peerPort;
let dir;
before(async () => {
  app = await startApp();
  await app.page.setViewportSize({ width: 1280, height: 900 });
  dir = await mkdtemp(join(tmpdir(), "corvexa-net-"));
  // A loopback HTTP peer: JSON or text by path, with the headers a page in another origin needs.
  peer = createServer((request, response) => {
    let body = "";
    request.on("data", (chunk) => (body += chunk));
    request.on("end", () => {
      const common = { "Access-Control-Allow-Origin": "*", "Access-Control-Allow-Headers": "*", "Access-Control-Allow-Methods": "*" };
      if (request.method === "OPTIONS") return response.writeHead(204, common).end();
      if (request.url.startsWith("/text")) return response.writeHead(200, { ...common, "Content-Type": "text/plain" }).end("seven!!");
      if (request.url.startsWith("/secure")) {
        return response
          .writeHead(200, {
            ...common,
            "Strict-Transport-Security": "max-age=31536000; includeSubDomains",
            "Content-Security-Policy": "default-src 'self'",
            "X-Content-Type-Options": "nosniff",
            "X-Frame-Options": "DENY",
            "Referrer-Policy": "no-referrer",
            "Permissions-Policy": "camera=()",
          })
          .end("ok");
      }
      response
        .writeHead(201, { ...common, "Content-Type": "application/json; charset=utf-8", "X-Peer": "yes", "Access-Control-Expose-Headers": "X-Peer" })
        .end(JSON.stringify({ method: request.method, url: request.url, body }));
    });
  });
  await new Promise((resolve) => peer.listen(0, "127.0.0.1", resolve));
  peerPort = peer.address().port;
});
after(async () => {
  await app?.invoke("stop_http_server").catch(() => undefined);
  peer?.close();
  await app?.close();
});

const page = () => app.page;

async function open(id) {
  await app.goto("/" + id);
  await page().getByTestId(id).waitFor();
}

const TOOLS = [
  ["webhook-server", "Webhook Server", "Network & API"],
  ["webhook-generator", "Webhook Generator", "Network & API"],
  ["rest-api-tester", "REST API Tester", "Network & API"],
  ["curl-generator", "cURL Generator", "Network & API"],
  ["dns-lookup", "DNS Lookup", "Network & API"],
  ["ip-calculator", "IP Calculator", "Network & API"],
  ["url-converter", "URL Converter", "Network & API"],
  ["security-headers", "Security Headers", "Security Tools"],
  ["certificate-inspector", "Certificate Inspector", "Security Tools"],
];

test("the home page lists the network tools in their category and the palette opens each", async () => {
  await app.goto("/");
  await page().getByTestId("home-page").waitFor();
  for (const [id, , category] of TOOLS) {
    const section = page().locator(`[data-testid="tool-section"][data-category="${category}"]`);
    assert.equal(await section.locator(`a[href="/${id}"][data-testid="tool-card"]`).count(), 1, `${id} has a card under ${category}`);
  }
  for (const [id, name] of TOOLS) {
    await openFromPalette(page(), id, name);
    await eventually(async () => assert.equal(await page().evaluate(() => location.pathname), "/" + id), `the address of ${id}`);
  }
  assert.deepEqual(app.pageErrors, []);
});

test("IP calculator and URL converter: results as typed, and their error texts", async () => {
  await open("ip-calculator");
  await page().getByTestId("ip-info").getByText("192.168.1.1 - 192.168.1.254").waitFor();
  await page().getByLabel("IP Address / CIDR:").fill("192.168.01.1/24");
  await page().getByText("Invalid IP address or CIDR format").waitFor();
  await page().getByRole("tab", { name: "VLSM Calculator" }).click();
  await page().getByLabel("Host Requirements (comma-separated):").fill("100,100,100");
  await page().getByRole("button", { name: "Calculate VLSM" }).click();
  await page().getByText("Not enough space for 100 hosts").waitFor();
  await open("url-converter");
  await page().getByRole("button", { name: "Encode Full URL" }).click();
  await eventually(
    async () => assert.equal(await page().getByLabel("Output").inputValue(), "https://example.com/search?q=hello%20world&lang=en&special=caf%C3%A9+m%C3%BCnich"),
    "the encoded URL",
  );
  await page().getByRole("button", { name: "Decode URL" }).click();
  await page().getByLabel("Input").fill("%E0%A4%A");
  await page().getByRole("button", { name: "Decode Component" }).click();
  await eventually(async () => assert.equal(await page().getByLabel("Output").inputValue(), "Error: Invalid input for decoding"), "the decode error");
});

test("webhook server: a request sent with curl shows at the top, selected; a busy port shows the bind error", async () => {
  // Another program holds this port: the start fails and says why.
  const holder = createNetServer();
  await new Promise((resolve) => holder.listen(0, "127.0.0.1", resolve));
  const busy = holder.address().port;
  await open("webhook-server");
  await page().getByLabel("Server Port:").fill(String(busy));
  await page().getByRole("button", { name: "Start Server" }).click();
  await page().getByText(`Failed to start server: Failed to bind to 127.0.0.1:${busy} - port may already be in use:`, { exact: false }).waitFor();
  holder.close();

  const port = await freePort();
  await page().getByLabel("Server Port:").fill(String(port));
  await page().getByRole("button", { name: "Start Server" }).click();
  await page().getByText("🟢 Server Running").waitFor();
  await page().getByText(`http://localhost:${port}`, { exact: true }).first().waitFor();
  await page().getByText("No requests received yet.").waitFor();

  await run("curl", ["-s", "-X", "PUT", `http://127.0.0.1:${port}/first`]);
  await page().getByTestId("webhook-table").locator("tbody tr").first().getByText("/first").waitFor();
  await run("curl", ["-s", "-H", "Content-Type: text/plain", "--data-binary", '{"hello":"world"}', `http://127.0.0.1:${port}/hook?a=1`]);
  const rows = page().getByTestId("webhook-table").locator("tbody tr");
  await rows.first().getByText("/hook?a=1").waitFor();
  await eventually(async () => assert.equal(await rows.count(), 2), "two requests listed");
  await eventually(async () => assert.equal(await rows.first().getAttribute("aria-selected"), "true"), "the newest request selected");
  // The event tells the body's size; the body itself is fetched for the request shown.
  await eventually(async () => assert.equal(await rows.first().locator("td").nth(4).textContent(), "17 bytes"), "the body's size");
  const detail = page().getByTestId("webhook-detail");
  await detail.getByText("JSON", { exact: true }).waitFor();
  await eventually(async () => assert.equal(await detail.getByTestId("webhook-body").textContent(), '{\n  "hello": "world"\n}'), "the JSON body");
  // Selecting the older one shows its empty body.
  await rows.nth(1).click();
  await eventually(async () => assert.equal(await detail.getByTestId("webhook-body").textContent(), "(empty body)"), "the older request's empty body");
  await page().getByRole("button", { name: "Stop Server" }).click();
  await page().getByRole("button", { name: "Start Server" }).waitFor();
  await page().getByTestId("webhook-table").waitFor({ state: "detached" });
  assert.deepEqual(app.pageErrors, []);
});

test("webhook generator: posts to the capture server and lists the result; a bad URL is refused", async () => {
  const started = await app.invoke("start_http_server", { port: 0, bindAllInterfaces: false });
  const port = started.ok.port;
  await open("webhook-generator");
  await page().getByLabel("Webhook URL:").fill("not a url");
  await page().getByRole("tab", { name: "Webhook Tester" }).click();
  await page().getByRole("button", { name: "Send Test Webhook" }).click();
  await page().getByText("Please enter a valid URL").waitFor();
  await page().getByRole("tab", { name: "Payload Generator" }).click();
  await page().getByLabel("Webhook URL:").fill(`http://127.0.0.1:${port}/gen`);
  await page().getByRole("tab", { name: "Webhook Tester" }).click();
  await page().getByRole("button", { name: "Send Test Webhook" }).click();
  const result = page().getByTestId("webhook-result");
  await result.getByText("200", { exact: true }).waitFor();
  await eventually(async () => assert.match(await result.getByTestId("webhook-result-body").textContent(), /"message":"Request received"/), "the capture server's answer");
  await eventually(async () => {
    const listed = (await app.invoke("get_webhook_requests")).ok;
    assert.equal(listed[0].path, "/gen");
    assert.equal(listed[0].headers["user-agent"], "WebhookGenerator/1.0");
    assert.equal(JSON.parse(listed[0].body).ref, "refs/heads/main");
  }, "the posted webhook captured");
  await app.invoke("stop_http_server");
});

test("REST API tester: status, headers and body from a loopback peer; a bad JSON body is refused", async () => {
  await open("rest-api-tester");
  await page().getByLabel("URL").fill(`http://127.0.0.1:${peerPort}/items?x=1`);
  await page().getByRole("tab", { name: "Query Params" }).click();
  await page().getByPlaceholder("Parameter key").fill("q");
  await page().getByPlaceholder("Parameter value").fill("a b");
  await page().getByLabel("Query Parameters row 1").check({ force: true });
  await page().getByRole("button", { name: "Send", exact: true }).click();
  await page().getByTestId("rest-status").getByText("201 Created").waitFor();
  await eventually(
    async () => assert.deepEqual(JSON.parse(await page().getByTestId("rest-body").textContent()), { method: "GET", url: "/items?x=1&q=a+b", body: "" }),
    "the peer's answer as the body",
  );
  await page().getByRole("tab", { name: "Headers", exact: true }).last().click();
  await page().getByTestId("rest-headers").getByText("x-peer:").waitFor();

  await page().getByLabel("URL").fill(`http://127.0.0.1:${peerPort}/text`);
  await page().getByRole("button", { name: "Send", exact: true }).click();
  await page().getByTestId("rest-size").getByText("9 Bytes").waitFor();

  await page().getByLabel("Method").selectOption("POST");
  await page().getByRole("tab", { name: "Body" }).first().click();
  await page().getByLabel("Request body").fill("{");
  await page().getByRole("button", { name: "Send", exact: true }).click();
  await page().getByTestId("rest-error").getByText("Invalid JSON in request body").waitFor();
});

test("REST API tester: an address that is not an absolute http or https URL is refused before sending", async () => {
  await open("rest-api-tester");
  const sent = [];
  const watch = (request) => sent.push(request.url());
  page().on("request", watch);
  for (const url of ["not a url", "/items", "ftp://127.0.0.1/"]) {
    await page().getByLabel("URL").fill(url);
    await page().getByRole("button", { name: "Send", exact: true }).click();
    await page().getByTestId("rest-error").getByText("Enter an absolute http:// or https:// URL").waitFor();
    assert.equal(await page().getByTestId("rest-status").count(), 0);
  }
  page().off("request", watch);
  assert.deepEqual(sent.filter((url) => url.includes("not%20a%20url") || url.includes("/items") || url.startsWith("ftp:")), []);
});

test("security headers: grades a loopback peer's headers; an empty address shows the message", async () => {
  await open("security-headers");
  // The field starts with the example address; emptied, Analyze asks for one.
  await page().getByLabel("Website URL").fill("");
  await page().getByRole("button", { name: "Analyze Headers" }).click();
  await page().getByText("Please enter a URL").waitFor();
  await page().getByLabel("Website URL").fill(`http://127.0.0.1:${peerPort}/secure`);
  await page().getByRole("button", { name: "Analyze Headers" }).click();
  await page().getByTestId("security-grade").getByText("A+").waitFor();
  await eventually(async () => assert.equal(await page().getByTestId("security-score").textContent(), "100/100"), "the full score");
  await page().getByLabel("Website URL").fill(`http://127.0.0.1:${peerPort}/items`);
  await page().getByRole("button", { name: "Analyze Headers" }).click();
  await page().getByTestId("security-score").getByText("7/100").waitFor();
});

test("certificate inspector: the example parses; a self-signed server shows its chain and warnings", async () => {
  await open("certificate-inspector");
  await page().getByRole("button", { name: "Parse Certificate" }).click();
  await page().getByText("Please enter a certificate").waitFor();
  await page().getByLabel("PEM Certificate:").fill("hello");
  await page().getByRole("button", { name: "Parse Certificate" }).click();
  await page().getByText("Invalid certificate format. Expected PEM format.").waitFor();
  await page().getByRole("button", { name: "Load Example" }).click();
  await page().getByRole("button", { name: "Parse Certificate" }).click();
  const parsed = page().getByTestId("certificate-result");
  await parsed.getByText("2048 bits").waitFor();
  await parsed.getByText("example.com, www.example.com").waitFor();

  const key = join(dir, "key.pem");
  const cert = join(dir, "cert.pem");
  await run("openssl", ["req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", key, "-out", cert, "-days", "10", "-subj", "/CN=self.test"]);
  const port = await freePort();
  const server = spawn("openssl", ["s_server", "-accept", `127.0.0.1:${port}`, "-cert", cert, "-key", key, "-www", "-quiet"], { stdio: ["pipe", "ignore", "ignore"] });
  try {
    // s_server is ready once it accepts connections.
    await eventually(
      () =>
        new Promise((resolve) => {
          const probe = createNetServer();
          probe.once("error", () => resolve(true));
          probe.listen(port, "127.0.0.1", () => probe.close(() => resolve(false)));
        }),
      "openssl s_server on its port",
    );
    await page().getByRole("tab", { name: "Domain Inspection" }).click();
    await page().getByLabel("Port").fill("70000");
    await page().getByRole("button", { name: "Inspect Domain" }).click();
    await page().getByText("Port must be between 1 and 65535").waitFor();
    await page().getByLabel("Domain Name").fill(" 127.0.0.1 ");
    await page().getByLabel("Port").fill(String(port));
    await page().getByRole("button", { name: "Inspect Domain" }).click();
    const inspected = page().getByTestId("inspection-result");
    await inspected.getByText(`Certificate Chain for 127.0.0.1:${port}`).waitFor();
    await inspected.getByText("⚠️ Self-Signed").waitFor();
    await inspected.getByText("Certificate 1 (End Entity)").waitFor();
    await inspected.getByText("❌ Domain Match").waitFor();
    await eventually(async () => assert.equal(await inspected.getByTestId("chain-entry").count(), 1), "one certificate in the chain");
  } finally {
    server.kill();
  }
  assert.ok((await readFile(cert, "utf8")).startsWith("-----BEGIN CERTIFICATE-----"));
});
