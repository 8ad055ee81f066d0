// A gRPC server on the loopback port given as the first argument that answers every call with
// a reply no client should hold, for as long as the client keeps reading:
//   prefix          a message prefix that declares 0x7fffffff bytes, then zeros (node:http2)
//   header-fields   a HEADERS frame without END_HEADERS, then CONTINUATION frames of small fields
//   header-value    a HEADERS frame without END_HEADERS that starts one long header value, then
//                   CONTINUATION frames that go on with it
//   settings-flood  SETTINGS frames, each asking for an acknowledgement, and never a header
//   ping-flood      PING frames, each asking for an acknowledgement, and never a header
//   empty-data      complete response headers, then empty DATA frames without end
//   message-empty-data  complete headers and one EchoReply, then empty DATA frames without end
//   prefix-pings    complete headers and a message prefix that declares 0x7fffffff bytes, zeros
//                   as fast as flow control lets them go, and once the client resets the stream,
//                   PING frames without end
// These are framed by hand: node:http2 sends no header block without its end, and no floods.
// "reply BYTES" answers instead with one well-formed EchoReply whose text holds BYTES bytes.
//
//   node grpc-hostile.mjs PORT MODE  (MODE: prefix, header-fields, header-value, settings-flood,
//                                     ping-flood, empty-data, message-empty-data,
//                                     prefix-pings, or reply BYTES)
import { createServer as createHttp2Server } from 'node:http2';
import { createServer as createTcpServer } from 'node:net';

const port = Number(process.argv[2] ?? 0);
const mode = process.argv[3];
const chunk = 16384; // the smallest frame size a peer must take

// Writes `next()` to `sink` for as long as it is open, waiting for it to drain.
function pour(sink, next) {
  const more = () => {
    while (!sink.destroyed && !sink.writableEnded) {
      if (!sink.write(next())) {
        sink.once('drain', more);
        return;
      }
    }
  };
  more();
}

function frame(type, flags, stream, payload) {
  const head = Buffer.alloc(9);
  head.writeUIntBE(payload.length, 0, 3);
  head[3] = type;
  head[4] = flags;
  head.writeUInt32BE(stream, 5);
  return Buffer.concat([head, payload]);
}

// An HPACK integer of `value` after a first byte whose low `bits` bits carry its start.
function hpackInteger(first, bits, value) {
  const max = (1 << bits) - 1;
  if (value < max) return Buffer.from([first | value]);
  const bytes = [first | max];
  for (value -= max; value >= 128; value = Math.floor(value / 128)) bytes.push((value % 128) | 128);
  bytes.push(value);
  return Buffer.from(bytes);
}

// A literal field without indexing, with a new name.
function literal(name, value) {
  return Buffer.concat([Buffer.from([0]), hpackInteger(0, 7, name.length), Buffer.from(name),
    hpackInteger(0, 7, value.length), Buffer.from(value)]);
}

const DATA = 0, HEADERS = 1, RST_STREAM = 3, SETTINGS = 4, PING = 6, WINDOW_UPDATE = 8, CONTINUATION = 9;
const END_HEADERS = 4;

// ":status: 200" from the static table, then the content type.
const replyStart = () => Buffer.concat([Buffer.from([0x88]), literal('content-type', 'application/grpc')]);

function floodHeaders(socket, stream) {
  const field = literal('x-a', 'b');
  const fields = Buffer.concat(Array(Math.floor(chunk / field.length)).fill(field));
  socket.write(frame(HEADERS, 0, stream, replyStart()));
  const continuation = frame(CONTINUATION, 0, stream, fields);
  pour(socket, () => continuation);
}

// A value that declares 2^31 bytes and is sent one byte per frame: the library holds little,
// and the block is still not over when any client should have given up.
function floodHeaderValue(socket, stream) {
  const name = 'x-a';
  const start = Buffer.concat([replyStart(), Buffer.from([0]), hpackInteger(0, 7, name.length), Buffer.from(name),
    hpackInteger(0, 7, 2 ** 31)]);
  socket.write(frame(HEADERS, 0, stream, start));
  const continuation = frame(CONTINUATION, 0, stream, Buffer.from('a'));
  const frames = Buffer.concat(Array(1024).fill(continuation));
  pour(socket, () => frames);
}

function floodControl(socket, type) {
  const one = type === PING ? frame(PING, 0, 0, Buffer.alloc(8)) : frame(SETTINGS, 0, 0, Buffer.alloc(0));
  const frames = Buffer.concat(Array(1024).fill(one));
  pour(socket, () => frames);
}

// Complete headers, then `after` for ever: frames that carry no message.
function floodAfterHeaders(socket, stream, after, withMessage) {
  socket.write(frame(HEADERS, END_HEADERS, stream, replyStart()));
  if (withMessage) {
    const message = Buffer.from([0, 0, 0, 0, 3, 0x0a, 1, 0x61]); // EchoReply { text: "a" }
    socket.write(frame(DATA, 0, stream, message));
  }
  const frames = Buffer.concat(Array(1024).fill(after));
  pour(socket, () => frames);
}

// A message past any limit, sent within the client's flow-control windows, which a client that
// ends the call at its limit stops opening; then a flood that no window holds back.
function prefixThenPings(socket, stream, initialWindow) {
  socket.write(frame(HEADERS, END_HEADERS, stream, replyStart()));
  socket.write(frame(DATA, 0, stream, Buffer.from([0, 0x7f, 0xff, 0xff, 0xff])));
  let connection = 65535 - 5, own = initialWindow - 5, reset = false, waiting = false;
  const zeros = Buffer.alloc(chunk);
  const more = () => {
    waiting = false;
    while (!reset && !socket.destroyed && Math.min(connection, own) > 0) {
      const size = Math.min(chunk, connection, own);
      connection -= size;
      own -= size;
      if (!socket.write(frame(DATA, 0, stream, zeros.subarray(0, size)))) {
        waiting = true;
        socket.once('drain', more);
        return;
      }
    }
  };
  more();
  return (type, onStream, payload) => {
    if (reset) return;
    if (type === WINDOW_UPDATE && payload.length === 4) {
      const increment = payload.readUInt32BE(0) & 0x7fffffff;
      if (onStream === 0) connection += increment;
      else if (onStream === stream) own += increment;
      if (!waiting) more();
    } else if (type === RST_STREAM && onStream === stream) {
      reset = true;
      floodControl(socket, PING);
    }
  };
}

const floods = {
  'header-fields': floodHeaders,
  'header-value': floodHeaderValue,
  'settings-flood': (socket) => floodControl(socket, SETTINGS),
  'ping-flood': (socket) => floodControl(socket, PING),
  'empty-data': (socket, stream) => floodAfterHeaders(socket, stream, frame(DATA, 0, stream, Buffer.alloc(0)), false),
  'message-empty-data': (socket, stream) =>
    floodAfterHeaders(socket, stream, frame(DATA, 0, stream, Buffer.alloc(0)), true),
  'prefix-pings': prefixThenPings,
};

function serveFrames(socket) {
  let buffered = Buffer.alloc(0);
  let prefaceSeen = false;
  let flooding = false;
  let initialWindow = 65535;
  let watching = null; // what a flood makes of the client's frames that follow
  socket.on('error', () => {});
  socket.write(frame(SETTINGS, 0, 0, Buffer.alloc(0)));
  socket.on('data', (data) => {
    buffered = Buffer.concat([buffered, data]);
    if (!prefaceSeen) {
      if (buffered.length < 24) return;
      buffered = buffered.subarray(24);
      prefaceSeen = true;
    }
    while (buffered.length >= 9) {
      const length = buffered.readUIntBE(0, 3);
      if (buffered.length < 9 + length) return;
      const type = buffered[3], flags = buffered[4], stream = buffered.readUInt32BE(5) & 0x7fffffff;
      const payload = buffered.subarray(9, 9 + length);
      buffered = buffered.subarray(9 + length);
      if (type === SETTINGS && !(flags & 1)) {
        for (let at = 0; at + 6 <= payload.length; at += 6) {
          if (payload.readUInt16BE(at) === 4) initialWindow = payload.readUInt32BE(at + 2);
        }
        socket.write(frame(SETTINGS, 1, 0, Buffer.alloc(0)));
      }
      if (type === HEADERS && !flooding) {
        flooding = true;
        watching = floods[mode](socket, stream, initialWindow);
      } else if (watching) {
        watching(type, stream, payload);
      }
    }
  });
}

function servePrefix(stream) {
  stream.on('error', () => {});
  stream.resume();
  stream.respond({ ':status': 200, 'content-type': 'application/grpc' });
  stream.write(Buffer.from([0, 0x7f, 0xff, 0xff, 0xff]));
  const zeros = Buffer.alloc(chunk * 4);
  pour(stream, () => zeros);
}

// The EchoReply of items.proto with its text field only.
function serveReply(stream) {
  const text = Buffer.alloc(Number(process.argv[4]), 'a');
  const length = [];
  let n = text.length;
  for (; n >= 128; n = Math.floor(n / 128)) length.push((n % 128) | 128);
  length.push(n);
  const message = Buffer.concat([Buffer.from([0x0a, ...length]), text]);
  const prefix = Buffer.alloc(5);
  prefix.writeUInt32BE(message.length, 1);
  stream.on('error', () => {});
  stream.resume();
  stream.respond({ ':status': 200, 'content-type': 'application/grpc' }, { waitForTrailers: true });
  stream.on('wantTrailers', () => stream.sendTrailers({ 'grpc-status': '0' }));
  stream.end(Buffer.concat([prefix, message]));
}

let server;
if (mode === 'reply') {
  server = createHttp2Server();
  server.on('stream', serveReply);
  server.on('sessionError', () => {});
} else if (mode === 'prefix') {
  server = createHttp2Server();
  server.on('stream', servePrefix);
  server.on('sessionError', () => {});
} else if (mode in floods) {
  server = createTcpServer(serveFrames);
} else {
  console.error(`unknown mode ${mode}`);
  process.exit(2);
}
server.listen(port, '127.0.0.1', () => console.log(server.address().port));
