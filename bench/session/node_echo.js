// WebSocket server on Debian's node-ws: answers every message with a binary
// message of the given size. Prints "listening <port>".
const { WebSocketServer } = require('/usr/share/nodejs/ws');
const replySize = parseInt(process.argv[2] || '64', 10);
const reply = Buffer.alloc(replySize, 0x61);
const wss = new WebSocketServer({ host: '127.0.0.1', port: 0, perMessageDeflate: false });
wss.on('listening', () => console.log(`listening ${wss.address().port}`));
wss.on('connection', (ws) => {
  ws.on('message', () => ws.send(reply, { binary: true }));
});
