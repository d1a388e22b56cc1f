// The MCP SDK's client against one of our MCP servers: initialize, tools/list with every
// input schema compiled by Ajv (draft 2020-12, strict), wevi_list_devices, optionally
// wevi_connect to a host and wevi_capabilities, a failing call and an unknown tool name.
// Usage: node sdk_client.js PLAN.json, where PLAN is
//   {"stdio": {"command", "args", "env"}} or {"http": {"url", "token"}}, and "host_id" (optional).
// With "host_id", "calls" (optional) are further tool calls made after wevi_capabilities.
// Prints one JSON object with what each step gave, and every onerror message.
"use strict";
const fs = require("fs");
const { Client } = require("@modelcontextprotocol/sdk/client/index.js");
const { StdioClientTransport } = require("@modelcontextprotocol/sdk/client/stdio.js");
const { StreamableHTTPClientTransport } = require("@modelcontextprotocol/sdk/client/streamableHttp.js");
const Ajv2020 = require("ajv/dist/2020").default;

// Further tool calls in order, each {name, arguments, until?}: an argument "$term_id" is
// the term_id of the last opened session, "$snapshot_token" the snapshot_token of the
// last result that gave one; "until" repeats the call (at most 100 times)
// until its result's JSON text holds that text. Gives {isError, structuredContent} each.
async function run_calls(client, calls) {
  const results = [];
  let term_id = null;
  let snapshot_token = null;
  const value_of = (v) => (v === "$term_id" ? term_id : v === "$snapshot_token" ? snapshot_token : v);
  for (const c of calls) {
    const args = {};
    for (const [k, v] of Object.entries(c.arguments || {})) args[k] = value_of(v);
    let r;
    for (let n = 0; n < 100; n++) {
      r = await client.callTool({ name: c.name, arguments: args });
      if (!c.until || JSON.stringify(r.structuredContent).includes(c.until)) break;
    }
    const sc = r.structuredContent;
    if (sc && sc.session && sc.session.term_id) term_id = sc.session.term_id;
    if (sc && sc.snapshot_token) snapshot_token = sc.snapshot_token;
    // The whole result (image blocks included), with isError always present.
    results.push({ ...r, isError: r.isError === true });
  }
  return results;
}

async function main() {
  const plan = JSON.parse(fs.readFileSync(process.argv[2], "utf8"));
  const out = { errors: [] };
  const transport = plan.stdio
    ? new StdioClientTransport({ ...plan.stdio, stderr: "pipe" })
    : new StreamableHTTPClientTransport(new URL(plan.http.url), {
        requestInit: { headers: { Authorization: "Bearer " + plan.http.token } },
      });
  const client = new Client({ name: "wevi-sdk-test", version: "1.0.0" });
  client.onerror = (e) => out.errors.push(String(e && e.message ? e.message : e));
  transport.onerror = (e) => out.errors.push("transport: " + String(e && e.message ? e.message : e));
  let stderr = "";
  if (plan.stdio) {
    const s = transport.stderr;
    if (s) s.on("data", (d) => (stderr += d));
  }
  await client.connect(transport);
  out.server = client.getServerVersion();
  out.protocol = transport.protocolVersion || null;
  const tools = (await client.listTools()).tools;
  out.tool_count = tools.length;
  const ajv = new Ajv2020({ strict: true, allErrors: true });
  out.compiled = 0;
  for (const t of tools) {
    ajv.compile(t.inputSchema);
    out.compiled++;
  }
  out.list_devices = (await client.callTool({ name: "wevi_list_devices", arguments: {} })).structuredContent;
  if (plan.host_id) {
    out.connect = (await client.callTool({ name: "wevi_connect", arguments: { host_id: plan.host_id } })).structuredContent;
    out.capabilities = (await client.callTool({ name: "wevi_capabilities", arguments: {} })).structuredContent;
    if (plan.calls) out.calls = await run_calls(client, plan.calls);
    out.disconnect = (await client.callTool({ name: "wevi_disconnect", arguments: { host_id: plan.host_id } })).structuredContent;
  }
  const failed = await client.callTool({ name: "wevi_connect", arguments: { host_id: "nowhere" } });
  out.failure = { isError: failed.isError, error: failed.structuredContent.error };
  const unknown = await client.callTool({ name: "wevi_lst_devices", arguments: {} });
  out.unknown = { isError: unknown.isError, did_you_mean: unknown.structuredContent.did_you_mean };
  await client.close();
  out.stderr = stderr;
  process.stdout.write(JSON.stringify(out) + "\n");
}

main().catch((e) => {
  process.stdout.write(JSON.stringify({ fatal: String(e && e.stack ? e.stack : e) }) + "\n");
  process.exit(1);
});
