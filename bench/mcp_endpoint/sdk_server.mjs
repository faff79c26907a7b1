// The peer of the MCP endpoint bench: a server on the official MCP TypeScript SDK with one trivial
// tool, over the SDK's Streamable HTTP transport in its stateless form with JSON answers (a new
// server and transport for every request, as the SDK shows that form). Listens on 127.0.0.1 at a
// port the system picks and prints "PORT <n>" once it listens; ends when its standard input closes.
import http from "node:http";
import { McpServer } from "@modelcontextprotocol/sdk/server/mcp.js";
import { StreamableHTTPServerTransport } from "@modelcontextprotocol/sdk/server/streamableHttp.js";

function newServer() {
  const server = new McpServer({ name: "sdk-peer", version: "1.0.0" });
  server.registerTool("whoami", { description: "Who is calling", inputSchema: {} }, async () => ({
    content: [{ type: "text", text: '{\n  "caller": "external"\n}' }],
    structuredContent: { caller: "external" },
  }));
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
