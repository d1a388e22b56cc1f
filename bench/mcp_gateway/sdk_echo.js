// The gateway benchmark's peer: an MCP echo server made with the SDK's McpServer, over
// stdio (`node sdk_echo.js stdio`) or stateless Streamable HTTP with JSON replies
// (`node sdk_echo.js http`: prints "listening on 127.0.0.1:<port>").
// `node sdk_echo.js http FILE` also has a tool `answer` that answers the JSON of FILE as
// its structured content and, indented, as its text (bench/mcp_devices).
"use strict";
const fs = require("fs");
const http = require("http");
const { McpServer } = require("@modelcontextprotocol/sdk/server/mcp.js");
const { StdioServerTransport } = require("@modelcontextprotocol/sdk/server/stdio.js");
const { StreamableHTTPServerTransport } = require("@modelcontextprotocol/sdk/server/streamableHttp.js");

const answer = process.argv[3] ? JSON.parse(fs.readFileSync(process.argv[3], "utf8")) : undefined;

function echoServer() {
  const server = new McpServer({ name: "sdk-echo", version: "1.0.0" });
  server.registerTool("echo", { description: "Echoes its arguments", inputSchema: {} }, async (args) => ({
    content: [{ type: "text", text: JSON.stringify(args) }],
  }));
  if (answer !== undefined)
    server.registerTool("answer", { description: "Answers the JSON it was given", inputSchema: {} }, async () => ({
      content: [{ type: "text", text: JSON.stringify(answer, null, 2) }],
      structuredContent: answer,
    }));
  return server;
}

if (process.argv[2] === "http") {
  const listener = http.createServer(async (req, res) => {
    const server = echoServer();
    const transport = new StreamableHTTPServerTransport({ sessionIdGenerator: undefined, enableJsonResponse: true });
    res.on("close", () => {
      transport.close();
      server.close();
    });
    await server.connect(transport);
    await transport.handleRequest(req, res);
  });
  listener.listen(0, "127.0.0.1", () => console.log("listening on 127.0.0.1:" + listener.address().port));
} else {
  echoServer().connect(new StdioServerTransport());
}
