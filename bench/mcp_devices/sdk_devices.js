// The device-list benchmark's peer: the SDK's McpServer over stateless Streamable HTTP
// with JSON replies whose tool `devices` answers the JSON of the file it was given
// (`node sdk_devices.js FILE`: prints "listening on 127.0.0.1:<port>").
"use strict";
const fs = require("fs");
const http = require("http");
const { McpServer } = require("@modelcontextprotocol/sdk/server/mcp.js");
const { StreamableHTTPServerTransport } = require("@modelcontextprotocol/sdk/server/streamableHttp.js");

const answer = JSON.parse(fs.readFileSync(process.argv[2], "utf8"));

function devicesServer() {
  const server = new McpServer({ name: "sdk-devices", version: "1.0.0" });
  server.registerTool("devices", { description: "Answers the device list it was given", inputSchema: {} }, async () => ({
    content: [{ type: "text", text: JSON.stringify(answer, null, 2) }],
    structuredContent: answer,
  }));
  return server;
}

const listener = http.createServer(async (req, res) => {
  const server = devicesServer();
  const transport = new StreamableHTTPServerTransport({ sessionIdGenerator: undefined, enableJsonResponse: true });
  res.on("close", () => {
    transport.close();
    server.close();
  });
  await server.connect(transport);
  await transport.handleRequest(req, res);
});
listener.listen(0, "127.0.0.1", () => console.log("listening on 127.0.0.1:" + listener.address().port));
