// The heartbeat round trip of a plain client on npm's `ws` (locked in
// tests/peers/npm, found through NODE_PATH): it dials the test cloud's
// signaling route, sends the heartbeat text and waits for the
// "heartbeat_ack", one at a time. WARMUP untimed rounds, then ROUNDS timed
// ones, each printed in microseconds as "rtt_us <x>", then "done".
// usage: node node_heartbeat.js URL HEARTBEAT_FILE WARMUP ROUNDS
const fs = require('fs');
const { WebSocket } = require('ws');

const [url, heartbeatFile, warmupText, roundsText] = process.argv.slice(2);
const heartbeat = fs.readFileSync(heartbeatFile, 'utf8');
const warmup = parseInt(warmupText, 10);
const rounds = parseInt(roundsText, 10);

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
  for (let r = 0; r < warmup + rounds; ++r) {
    const t0 = process.hrtime.bigint();
    await roundTrip();
    const us = Number(process.hrtime.bigint() - t0) / 1e3;
    if (r >= warmup) console.log(`rtt_us ${us}`);
  }
  console.log('done');
  client.close(1000);
});
client.on('error', (e) => {
  console.log(`error ${e.message}`);
  process.exit(1);
});
