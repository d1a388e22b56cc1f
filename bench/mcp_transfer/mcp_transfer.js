// The driver of bench_mcp_transfer: the MCP SDK's client over its stdio transport to
// `wevi-remote --mcp`, connected to our host, and `scp` over an open master connection,
// round after round, so that both meet the same load.
// Usage: node mcp_transfer.js PLAN.json, where PLAN is
//   {"stdio": {"command", "args", "env"}, "host_id", "rounds",
//    "src" (the local file), "down" (where pulls go), "zivara_dir", "zivara_path",
//    "host_copy" (where a push lands on the host's disk),
//    "scp_push": [argv], "scp_pull": [argv], "scp_there", "scp_back"}.
// Each round marks the file anew (so no push is a repeat of an earlier one), then times
// an MCP push, an scp push, an MCP pull and an scp pull; every copy's SHA-256 is checked
// outside the timed part. Prints one JSON object: the seconds of each run by kind, or
// {"fatal": text}.
"use strict";
const crypto = require("crypto");
const { execFileSync } = require("child_process");
const fs = require("fs");
const { Client } = require("@modelcontextprotocol/sdk/client/index.js");
const { StdioClientTransport } = require("@modelcontextprotocol/sdk/client/stdio.js");

const digest = (path) => crypto.createHash("sha256").update(fs.readFileSync(path)).digest("hex");

function mark(path, round) {
  const fd = fs.openSync(path, "r+");
  const word = Buffer.alloc(8);
  word.writeBigUInt64LE(BigInt(round));
  fs.writeSync(fd, word, 0, 8, 0);
  fs.closeSync(fd);
}

async function timed(what) {
  const t0 = process.hrtime.bigint();
  await what();
  return Number(process.hrtime.bigint() - t0) / 1e9;
}

async function main() {
  const plan = JSON.parse(fs.readFileSync(process.argv[2], "utf8"));
  const transport = new StdioClientTransport({ ...plan.stdio, stderr: "pipe" });
  let stderr = "";
  if (transport.stderr) transport.stderr.on("data", (d) => (stderr += d));
  const client = new Client({ name: "wevi-bench-transfer", version: "1.0.0" });
  await client.connect(transport);
  const call = async (name, args) => {
    // A 64 MiB transfer on a loaded machine may pass the SDK's default of 60 s.
    const r = await client.callTool({ name, arguments: args }, undefined, { timeout: 300000 });
    if (r.isError) throw new Error(name + ": " + JSON.stringify(r.structuredContent || r.content) + "\n" + stderr);
    return r.structuredContent;
  };
  await call("wevi_connect", { host_id: plan.host_id });
  await call("wevi_set_mode", { mode: "background" });

  const runs = { mcp_push: [], scp_push: [], mcp_pull: [], scp_pull: [] };
  const scp = (argv) => execFileSync(argv[0], argv.slice(1), { stdio: ["ignore", "ignore", "pipe"] });
  const same = (path, want, what) => {
    if (digest(path) !== want) throw new Error(what + ": the copy differs");
  };
  for (let round = 1; round <= plan.rounds; round++) {
    mark(plan.src, round);
    const want = digest(plan.src);
    runs.mcp_push.push(await timed(() => call("wevi_fs_upload", { local_path: plan.src, zivara_dir: plan.zivara_dir })));
    same(plan.host_copy, want, "MCP push");
    runs.scp_push.push(await timed(async () => scp(plan.scp_push)));
    same(plan.scp_there, want, "scp push");
    fs.rmSync(plan.down, { force: true });
    runs.mcp_pull.push(await timed(() => call("wevi_fs_download", { zivara_path: plan.zivara_path, local_path: plan.down })));
    same(plan.down, want, "MCP pull");
    fs.rmSync(plan.scp_back, { force: true });
    runs.scp_pull.push(await timed(async () => scp(plan.scp_pull)));
    same(plan.scp_back, want, "scp pull");
  }
  await call("wevi_disconnect", { host_id: plan.host_id });
  await client.close();
  process.stdout.write(JSON.stringify(runs) + "\n");
}

main().catch((e) => {
  process.stdout.write(JSON.stringify({ fatal: String(e && e.stack ? e.stack : e) }) + "\n");
  process.exit(1);
});
