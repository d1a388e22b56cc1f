// The Node side of the frame socket benchmark on npm's `ws` as locked in
// tests/peers/npm (found through NODE_PATH): a server on 127.0.0.1 that,
// once a reader connects, pushes COUNT binary messages whose sizes cycle
// through SIZES (bytes, comma-separated), at most 8 in flight, then closes.
// Prints "listening <port>".
// usage: NODE_PATH=tests/peers/npm/node_modules node node_push.js COUNT SIZES
const { WebSocketServer } = require('ws');

const count = parseInt(process.argv[2], 10);
const sizes = process.argv[3].split(',').map((s) => parseInt(s, 10));
const payloads = sizes.map((n) => Buffer.alloc(n, 0xab));
const wss = new WebSocketServer({ host: '127.0.0.1', port: 0, perMessageDeflate: false });
wss.on('listening', () => console.log(`listening ${wss.address().port}`));
wss.on('connection', (ws) => {
  let sent = 0;
  let done = 0;
  let inFlight = 0;
  const pump = () => {
    while (inFlight < 8 && sent < count) {
      inFlight++;
      ws.send(payloads[sent % payloads.length], { binary: true }, () => {
        inFlight--;
        done++;
        if (done === count) {
          ws.close(1000);
          wss.close();
        } else {
          pump();
        }
      });
      sent++;
    }
  };
  pump();
});
