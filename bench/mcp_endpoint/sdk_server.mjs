// The peer of the MCP endpoint bench: a server on the official MCP TypeScript SDK over its
// Streamable HTTP transport in its stateless form with JSON answers (a new server and transport for
// every request, as the SDK shows that form). It is the SDK's own server class with handlers for
// tools/list and tools/call, answering with the catalogue and the whoami result the bench hands it
// (the JSON file named by the first argument), so both sides send the same result bytes. Listens on
// 127.0.0.1 at a port the system picks and prints "PORT <n>" once it listens; ends when its standard
// input closes.
import { readFileSync } from "node:fs";
import http from "node:http";
import { Server } from "@modelcontextprotocol/sdk/server/index.js";
import { StreamableHTTPServerTransport } from "@modelcontextprotocol/sdk/server/streamableHttp.js";
import { CallToolRequestSchema, ListToolsRequestSchema } from "@modelcontextprotocol/sdk/types.js";

const answers = JSON.parse(readFileSync(process.argv[2], "utf8"));

function newServer() {
  const server = new Server({ name: "sdk-peer", version: "1.0.0" }, { capabilities: { tools: { listChanged: false } } });
  server.setRequestHandler(ListToolsRequestSchema, async () => ({ tools: answers.tools }));
  server.setRequestHandler(CallToolRequestSchema, async (request) => {
    if (request.params.name !== "whoami") throw new Error(`Unknown tool '${request.params.name}'`);
    return answers.whoami;
  });
  return server;
}

const listener = http.createServer((req, res) => {
  const chunks = [];
  req.on("data", (chunk) => chunks.push(chunk));
  req.on("end", async () => {
    try {
      const body = JSON.parse(Buffer.concat(chunks).toString("utf8"));
      const server = newServer();
      const transport = new StreamableHTTPServerTransport({ sessionIdGenerator: undefined, enableJsonResponse: true });
      res.on("close", () => {
        void transport.close();
        void server.close();
      });
      await server.connect(transport);
      await transport.handleRequest(req, res, body);
    } catch (failure) {
      if (!res.headersSent) res.writeHead(500).end(String(failure));
    }
  });
});
listener.keepAliveTimeout = 60_000;
listener.listen(0, "127.0.0.1", () => console.log(`PORT ${listener.address().port}`));
process.stdin.on("end", () => process.exit(0));
process.stdin.resume();
