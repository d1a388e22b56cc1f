// The same exchange as our client and host, in clear, on npm's `ws` (locked in
// tests/peers/npm, found through NODE_PATH): a
// server that parses each request and answers it with the reply text under
// the request's req_id, and a client that sends CALLS requests at once and
// matches every reply to its call by req_id. ROUNDS rounds; prints the time
// of each round in milliseconds as "round_ms <x>", then "done".
// usage: node node_rpc.js REQUEST_FILE REPLY_FILE PLACEHOLDER CALLS ROUNDS
const fs = require('fs');
const { WebSocketServer, WebSocket } = require('ws');

const [requestFile, replyFile, placeholder, callsText, roundsText] = process.argv.slice(2);
const requestText = fs.readFileSync(requestFile, 'utf8');
const replyText = fs.readFileSync(replyFile, 'utf8');
const calls = parseInt(callsText, 10);
const rounds = parseInt(roundsText, 10);
const withId = (text, id) => text.split(placeholder).join(String(id));

const wss = new WebSocketServer({ host: '127.0.0.1', port: 0, perMessageDeflate: false });
wss.on('connection', (ws) => {
  ws.on('message', (data) => {
    const request = JSON.parse(data.toString('utf8'));
    ws.send(withId(replyText, request.req_id));
  });
});
wss.on('listening', () => {
  const client = new WebSocket(`ws://127.0.0.1:${wss.address().port}/`, { perMessageDeflate: false });
  const waiting = new Map();
  let nextId = 1;
  client.on('message', (data) => {
    const reply = JSON.parse(data.toString('utf8'));
    const done = waiting.get(reply.req_id);
    if (!done) throw new Error(`reply for unknown req_id ${reply.req_id}`);
    waiting.delete(reply.req_id);
    done(reply);
  });
  const call = () =>
    new Promise((resolve) => {
      const id = nextId++;
      waiting.set(id, resolve);
      client.send(withId(requestText, id));
    });
  client.on('open', async () => {
    for (let r = 0; r < rounds; ++r) {
      const t0 = process.hrtime.bigint();
      const replies = await Promise.all(Array.from({ length: calls }, call));
      const ms = Number(process.hrtime.bigint() - t0) / 1e6;
      if (replies.some((x) => x.event !== 'targets_snapshot')) throw new Error('unexpected reply');
      console.log(`round_ms ${ms}`);
    }
    console.log('done');
    client.close();
    wss.close();
  });
});
