// The heartbeat round trip of a plain client on npm's `ws` (locked in
// tests/peers/npm, found through NODE_PATH): it dials the test cloud's
// signaling route and prints "open"; then for each line N on its standard
// input it sends the heartbeat text and waits for the "heartbeat_ack", one at
// a time, N times, printing each time in microseconds as "rtt_us <x>" and
// then "batch_done". It closes at the end of its input.
// usage: node node_heartbeat.js URL HEARTBEAT_FILE
const fs = require('fs');
const readline = require('readline');
const { WebSocket } = require('ws');

const [url, heartbeatFile] = process.argv.slice(2);
const heartbeat = fs.readFileSync(heartbeatFile, 'utf8');

const client = new WebSocket(url, { perMessageDeflate: false });
let acked = null;
client.on('message', (data, isBinary) => {
  if (isBinary) return;
  const msg = JSON.parse(data.toString('utf8'));
  if (msg.type === 'heartbeat_ack' && acked) {
    const done = acked;
    acked = null;
    done();
  }
});
const roundTrip = () =>
  new Promise((resolve) => {
    acked = resolve;
    client.send(heartbeat);
  });
client.on('open', async () => {
  console.log('open');
  const lines = readline.createInterface({ input: process.stdin });
  for await (const line of lines) {
    const n = parseInt(line, 10);
    const out = [];
    for (let r = 0; r < n; ++r) {
      const t0 = process.hrtime.bigint();
      await roundTrip();
      out.push(`rtt_us ${Number(process.hrtime.bigint() - t0) / 1e3}`);
    }
    console.log(`${out.join('\n')}\nbatch_done`);
  }
  client.close(1000);
});
client.on('error', (e) => {
  console.log(`error ${e.message}`);
  process.exit(1);
});
