// A stand-in for the cloud's tunnel edge on loopback: node tunnel-edge.mjs PORT PUBLIC_PORT [CERT KEY]
// WebSocket upgrades on PORT (over TLS with CERT and KEY) carry a yamux session in which this
// side is the server (yamux-js): every TCP connection to 127.0.0.1:PUBLIC_PORT becomes one stream
// it opens toward the client. The upgrade needs "Authorization: Bearer tun-..." (401 otherwise).
// yamux-js 0.2.0 reads neither FIN nor RST from its peer, so this side ends a stream's readable
// half on FIN and destroys the stream on RST itself.
// Test controls on PORT (plain GET, JSON answers):
//   /__stats              {upgrades, sessions, live, authorization (of the last upgrade)}
//   /__end                ends the session cleanly (a go away, then the WebSocket close)
//   /__drop               drops the connection without a close
//   /__text, /__ping, /__close   a text message, a ping, a close frame (1000)
//   /__refuse?status=S[&times=N] the next N upgrades (default 1) answer S (401, 403, 404)
//   /__revoke             every later upgrade answers 401
//   /__goaway             a normal go away (code 0) on the session, the WebSocket left open
//   /__garbage            a frame of protocol version 9
//   /__flood?count=N      stops reading the WebSocket and sends N pings in messages of 64 KiB;
//                         /__resume reads again
// /__stats also gives `goAway`, the code of the last go away the client sent (null for none), and
// `opened`, how many streams were opened toward the client.
import { createServer as createHttp, STATUS_CODES } from "node:http";
import { createServer as createHttps } from "node:https";
import { createServer as createTcp } from "node:net";
import { readFileSync } from "node:fs";
import { WebSocketServer } from "ws";
import yamux from "yamux-js";

const [portText, publicText, certFile, keyFile] = process.argv.slice(2);
const stats = { upgrades: 0, sessions: 0, live: false, authorization: null, goAway: null, opened: 0 };
let session = null;
const refusals = [];
let revoked = false;

// [stream id, flags] of every frame in a message of whole frames.
function frameFlags(buf) {
  const out = [];
  for (let at = 0; at + 12 <= buf.length;) {
    const type = buf.readUInt8(at + 1);
    const flags = buf.readUInt16BE(at + 2);
    const id = buf.readUInt32BE(at + 4);
    const length = buf.readUInt32BE(at + 8);
    out.push([id, flags]);
    if (type === 3) stats.goAway = length;
    at += 12 + (type === 0 ? length : 0);
  }
  return out;
}

function attach(ws) {
  const mux = new yamux.Server(() => {}, { enableKeepAlive: false, logger: () => {} });
  const finished = new WeakSet();
  mux.on("data", (chunk) => { if (ws.readyState === ws.OPEN) ws.send(chunk); });
  mux.on("error", () => {});
  ws.on("message", (data, isBinary) => {
    if (!isBinary) return;
    const buf = Buffer.isBuffer(data) ? data : Buffer.concat(data);
    const marks = frameFlags(buf).map(([id, flags]) => [mux.streams.get(id), flags]);
    mux.write(buf, () => {
      for (const [stream, flags] of marks) {
        if (!stream) continue;
        if (flags & 8) stream.destroy();
        else if (flags & 4) { finished.add(stream); stream.push(null); }
      }
    });
  });
  const current = { ws, mux };
  // A stream the client finished keeps what it received for its public connection, as a yamux
  // stream's reads drain its buffer after the session closes; only unfinished ones are cut.
  ws.on("close", () => {
    mux.streams.forEach((stream) => { if (!stream.readableEnded && !stream.writableEnded && !finished.has(stream)) stream.destroy(); });
    if (session === current) { session = null; stats.live = false; }
  });
  ws.on("error", () => {});
  session = current;
  stats.sessions += 1;
  stats.live = true;
}

function json(res, value) {
  const body = JSON.stringify(value);
  res.writeHead(200, { "content-type": "application/json", "content-length": Buffer.byteLength(body) });
  res.end(body);
}

function control(req, res) {
  const url = new URL(req.url, "http://127.0.0.1");
  const q = url.searchParams;
  const ws = session?.ws;
  switch (url.pathname) {
    case "/__stats": return json(res, stats);
    case "/__end":
      if (session) { session.mux.close(); setTimeout(() => ws.close(1000), 50); }
      return json(res, { live: !!ws });
    case "/__drop": if (ws) ws.terminate(); return json(res, { live: !!ws });
    case "/__text": if (ws) ws.send("not a frame"); return json(res, { live: !!ws });
    case "/__ping": if (ws) ws.ping(); return json(res, { live: !!ws });
    case "/__close": if (ws) ws.close(1000, "bye"); return json(res, { live: !!ws });
    case "/__refuse":
      for (let i = 0; i < Number(q.get("times") ?? 1); i += 1) refusals.push(Number(q.get("status")));
      return json(res, { refusals: refusals.length });
    case "/__revoke": revoked = true; return json(res, {});
    case "/__goaway": if (ws) ws.send(Buffer.from([0, 3, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0])); return json(res, { live: !!ws });
    case "/__garbage": if (ws) ws.send(Buffer.from([9, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0])); return json(res, { live: !!ws });
    case "/__flood": {
      if (!ws) return json(res, { live: false });
      ws._socket.pause();
      const per = 64 * 1024 / 12 | 0;
      const message = Buffer.alloc(per * 12);
      for (let i = 0; i < per; i += 1) message.set([0, 2, 0, 1, 0, 0, 0, 0, 0, 0, (i >> 8) & 0xff, i & 0xff], i * 12);
      for (let left = Number(q.get("count")); left > 0; left -= per) ws.send(left >= per ? message : message.subarray(0, left * 12));
      return json(res, { live: true });
    }
    case "/__resume": if (ws) ws._socket.resume(); return json(res, { live: !!ws });
    default: res.writeHead(404); return res.end();
  }
}

const server = certFile
  ? createHttps({ cert: readFileSync(certFile), key: readFileSync(keyFile) }, control)
  : createHttp(control);
const wss = new WebSocketServer({ noServer: true });
server.on("upgrade", (req, socket, head) => {
  stats.upgrades += 1;
  const authorization = req.headers.authorization ?? "";
  stats.authorization = authorization;
  let status = refusals.length > 0 ? refusals.shift() : 0;
  if (!status && (revoked || !authorization.startsWith("Bearer tun-"))) status = 401;
  if (status) {
    socket.end(`HTTP/1.1 ${status} ${STATUS_CODES[status]}\r\nContent-Length: 0\r\nConnection: close\r\n\r\n`);
    return;
  }
  wss.handleUpgrade(req, socket, head, attach);
});

// Half-open, so a client that has finished sending still gets its answer.
const publicServer = createTcp({ allowHalfOpen: true }, (socket) => {
  socket.on("error", () => {});
  if (!session) return socket.destroy();
  const stream = session.mux.open();
  stats.opened += 1;
  stream.on("error", () => socket.destroy());
  // A reset ends the public connection; a stream that ended has its bytes flushed by the pipe.
  stream.on("close", () => { if (!stream.readableEnded) socket.destroy(); });
  socket.on("data", (chunk) => { if (!stream.write(chunk)) socket.pause(); });
  stream.on("drain", () => socket.resume());
  // yamux-js sends its FIN at once, ahead of writes still waiting for window: only once they
  // are all out.
  socket.on("end", () => stream.end());
  stream.on("finish", () => stream.close());
  socket.on("close", () => { if (!stream.destroyed) stream.destroy(); });
  stream.pipe(socket);
});

publicServer.listen(Number(publicText), "127.0.0.1", () => {
  server.listen(Number(portText), "127.0.0.1");
});
