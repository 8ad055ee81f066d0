// A WebSocket server on the loopback port given as the first argument, over TLS when a
// certificate and key file follow; prints the port once listening. By path:
// /echo sends every message back as it came; /headers sends the handshake's request headers as
// JSON; /ping pings, then sends "after ping"; /close closes with 4001 and a reason; /drop ends
// the connection without a close frame; /refuse answers the handshake with 403; /last-close
// sends the close code and reason length of the previous client close as JSON; /flood?count=N&size=B
// sends N text messages of B bytes as fast as the connection takes them (keeping at most 1 MiB
// buffered here), until the client closes; /ping-storm pings every millisecond until the client
// closes, and /last-frames then sends how many close frames that client sent and how many frames
// followed its first.
import { createServer as createHttp } from 'node:http';
import { createServer as createHttps } from 'node:https';
import { readFileSync } from 'node:fs';
import { WebSocketServer } from 'ws';

const [portText, certFile, keyFile] = process.argv.slice(2);
const server = certFile
  ? createHttps({ cert: readFileSync(certFile), key: readFileSync(keyFile) })
  : createHttp();
const wss = new WebSocketServer({ noServer: true });
let lastClose = null;
let lastFrames = null;

wss.on('headers', (headers) => headers.push('X-Twice: one', 'X-Twice: two', 'X-Odd: caf\u00e9'));

server.on('upgrade', (request, socket, head) => {
  if (request.url === '/refuse') {
    socket.end('HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n\r\n');
    return;
  }
  wss.handleUpgrade(request, socket, head, (ws) => serve(ws, request));
});

function serve(ws, request) {
  ws.on('close', (code, reason) => { lastClose = { code, reasonLength: reason.length }; });
  const url = new URL(request.url, 'ws://localhost');
  if (url.pathname === '/flood') {
    flood(ws, Number(url.searchParams.get('count')), 'x'.repeat(Number(url.searchParams.get('size'))));
    return;
  }
  switch (request.url) {
    case '/ping-storm':
      stormPings(ws);
      break;
    case '/last-frames':
      ws.send(JSON.stringify(lastFrames));
      break;
    case '/echo':
      ws.on('message', (data, isBinary) => ws.send(data, { binary: isBinary }));
      break;
    case '/headers':
      ws.send(JSON.stringify(request.headers));
      break;
    case '/ping':
      ws.ping('are you there', false, () => ws.send('after ping'));
      break;
    case '/close':
      ws.close(4001, 'going away now');
      break;
    case '/drop':
      ws.send('bye', () => ws.terminate());
      break;
    case '/last-close':
      ws.send(JSON.stringify(lastClose));
      break;
    default:
      ws.close(1000);
  }
}

// Counts the client's frames on the raw socket: the library stops reading at the first close.
function stormPings(ws) {
  const counts = { closeFrames: 0, framesAfterClose: 0 };
  lastFrames = counts;
  let pending = Buffer.alloc(0);
  ws._socket.on('data', (chunk) => {
    pending = Buffer.concat([pending, chunk]);
    for (;;) {
      if (pending.length < 2) return;
      let length = pending[1] & 0x7f;
      let offset = 2;
      if (length === 126) { if (pending.length < 4) return; length = pending.readUInt16BE(2); offset = 4; }
      else if (length === 127) { if (pending.length < 10) return; length = Number(pending.readBigUInt64BE(2)); offset = 10; }
      if (pending[1] & 0x80) offset += 4;
      if (pending.length < offset + length) return;
      if (counts.closeFrames > 0) counts.framesAfterClose += 1;
      if ((pending[0] & 0x0f) === 0x08) counts.closeFrames += 1;
      pending = pending.subarray(offset + length);
    }
  });
  const timer = setInterval(() => { if (ws.readyState === ws.OPEN) ws.ping('storm'); }, 1);
  ws.on('close', () => clearInterval(timer));
}

function flood(ws, count, payload) {
  let sent = 0;
  const more = () => {
    while (sent < count && ws.readyState === ws.OPEN && ws.bufferedAmount < 1 << 20) {
      ws.send(payload);
      sent += 1;
    }
    if (sent < count && ws.readyState === ws.OPEN) setTimeout(more, 1);
  };
  more();
}

server.listen(Number(portText ?? 0), '127.0.0.1', () => console.log(server.address().port));
