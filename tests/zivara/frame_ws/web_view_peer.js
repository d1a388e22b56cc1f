// The same web view stand-in on npm's `ws`, as locked in tests/peers/npm
// (found through NODE_PATH).
// usage: NODE_PATH=tests/peers/npm/node_modules node web_view_peer.js URL TICKET ORIGIN INPUT_HEX
const WebSocket = require('ws');

const [url, ticket, origin, inputHex] = process.argv.slice(2);
const pointer = Buffer.from(inputHex, 'hex');
const ack = Buffer.alloc(8);
ack.writeUInt8(0x11, 0);
ack.writeUInt32LE(1, 1);
ack.writeUInt8(1, 5);
ack.writeUInt16LE(4, 6);

function describe(m) {
  if (m.length >= 20 && m.toString('latin1', 0, 4) === 'H264') return `h264 ${m.readUInt32LE(12)}`;
  if (m.length === 7 && m[0] === 0x08) return `cursor ${m[1]}`;
  if (m[0] === 0x13) return `audio ${m.readUInt32LE(8)}`;
  return `still ${m.readUInt32LE(8)}`;
}

const ws = new WebSocket(url, { origin, perMessageDeflate: false, maxPayload: 1 << 24 });
let sent = false;
ws.on('open', () => ws.send(JSON.stringify({ op: 'auth', ticket })));
ws.on('message', (m) => {
  console.log(`msg ${describe(m)} ${m.length}`);
  if (!sent && m.length >= 20 && m.toString('latin1', 0, 4) === 'H264') {
    ws.send(pointer);
    ws.send(ack);
    sent = true;
  }
});
ws.on('close', () => console.log('closed'));
ws.on('error', (e) => console.log(`error ${e.message}`));
