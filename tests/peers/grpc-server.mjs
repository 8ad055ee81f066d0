// A gRPC server on the loopback port given as the first argument; prints the port once listening.
// It serves the Items service of engine/tests/data/grpc/items.proto (or of --proto FILE) with all
// four call kinds, and answers like the grpc++ test server: the request's `status` ends the call
// with that code and trailers, `delayMs` makes it slow, `replies` counts the streamed replies;
// a client stream of no messages gets no reply. Echo's headers count the reflection requests
// received so far (x-reflection-requests); "--reflection silent" takes reflection calls and never
// answers them. "--quiet MS" holds every Items call MS before it sends anything, its response
// headers included, as a slow server does.
//
//   node grpc-server.mjs PORT [--reflection both|v1|v1alpha|silent|none] [--tls CERT KEY [--client-ca CA]]
//                             [--proto FILE] [--quiet MS]
import { readFileSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import * as grpc from '@grpc/grpc-js';
import * as protoLoader from '@grpc/proto-loader';
import { ReflectionService } from '@grpc/reflection';

const here = dirname(fileURLToPath(import.meta.url));
const args = process.argv.slice(2);
const port = Number(args[0] ?? 0);
let reflection = 'both';
let proto = join(here, '../../engine/tests/data/grpc/items.proto');
let tls = null;
let quiet = 0;
for (let i = 1; i < args.length; ++i) {
  if (args[i] === '--reflection') reflection = args[++i];
  else if (args[i] === '--proto') proto = args[++i];
  else if (args[i] === '--quiet') quiet = Number(args[++i]);
  else if (args[i] === '--tls') tls = { cert: readFileSync(args[++i]), key: readFileSync(args[++i]), ca: null };
  else if (args[i] === '--client-ca' && tls) tls.ca = readFileSync(args[++i]);
  else {
    console.error(`unknown argument ${args[i]}`);
    process.exit(2);
  }
}

const definition = protoLoader.loadSync(proto, {
  includeDirs: [dirname(proto)],
  longs: String,
  enums: String,
  defaults: true,
});
const items = grpc.loadPackageDefinition(definition).morvane.test.Items;

function sleep(ms) {
  return new Promise((resolve) => setTimeout(resolve, ms));
}

// The call metadata the server received, binary entries left out.
function receivedMetadata(call) {
  const map = {};
  for (const [name, value] of Object.entries(call.metadata.getMap())) {
    if (!name.endsWith('-bin')) map[name] = String(value);
  }
  return map;
}

function replyTo(request, call) {
  return { text: request.text, count: request.count, kind: request.kind, metadata: receivedMetadata(call) };
}

// Waits out the request's delay; then null for OK, or the requested status with its trailers.
async function outcomeOf(request) {
  if (Number(request.delayMs) > 0) await sleep(Number(request.delayMs));
  if (!request.status) return null;
  const trailers = new grpc.Metadata();
  trailers.set('x-detail', 'from-the-server');
  trailers.set('x-raw-bin', Buffer.from([1, 2]));
  return { code: request.status, details: request.statusMessage, metadata: trailers };
}

let reflectionRequests = 0;

function initialMetadata() {
  const metadata = new grpc.Metadata();
  metadata.set('x-served-by', 'items');
  metadata.set('x-reflection-requests', String(reflectionRequests));
  metadata.set('x-trace-bin', Buffer.from([0, 0xff]));
  return metadata;
}

const service = {
  async Echo(call, callback) {
    call.sendMetadata(initialMetadata());
    const failure = await outcomeOf(call.request);
    if (failure) return callback(failure);
    const trailers = new grpc.Metadata();
    trailers.set('x-finished', 'yes');
    callback(null, replyTo(call.request, call), trailers);
  },

  // With nothing to collect it ends the call OK without a reply, as no well-behaved server does.
  Collect(call, callback) {
    let last = null;
    let joined = '';
    call.on('data', (request) => {
      last = request;
      joined += request.text;
    });
    call.on('end', () => {
      if (last === null) call.end();
      else callback(null, { ...replyTo(last, call), text: joined });
    });
  },

  async Watch(call) {
    // A negative count streams until the client goes away.
    for (let i = 0; call.request.replies < 0 && !call.cancelled; ++i) {
      call.write({ ...replyTo(call.request, call), count: String(i + 1) });
      await sleep(5);
    }
    const count = call.request.replies ?? 0;
    for (let i = 0; i < count; ++i) call.write({ ...replyTo(call.request, call), count: String(i + 1) });
    const failure = await outcomeOf(call.request);
    if (failure) call.emit('error', failure);
    else call.end();
  },

  Chat(call) {
    call.on('data', (request) => call.write(replyTo(request, call)));
    call.on('end', () => call.end());
  },

  Nothing(_call, callback) {
    callback(null, {});
  },
};

if (quiet > 0) {
  for (const [name, handler] of Object.entries(service)) {
    service[name] = (...call) => sleep(quiet).then(() => handler(...call));
  }
}

const server = new grpc.Server();
server.addService(items.service, service);
// Adds services to the server with every reflection request counted on its way in.
const counting = {
  addService(definition, handlers) {
    const wrapped = {};
    for (const [name, handler] of Object.entries(handlers)) {
      wrapped[name] = (call) => {
        call.on('data', () => { reflectionRequests += 1; });
        handler(call);
      };
    }
    server.addService(definition, wrapped);
  },
};

function silentReflection(version) {
  const same = (value) => value;
  const method = {
    path: `/grpc.reflection.${version}.ServerReflection/ServerReflectionInfo`,
    requestStream: true,
    responseStream: true,
    requestSerialize: same,
    requestDeserialize: same,
    responseSerialize: same,
    responseDeserialize: same,
  };
  counting.addService({ ServerReflectionInfo: method }, { ServerReflectionInfo: (call) => call.on('data', () => {}) });
}

if (reflection === 'silent') {
  silentReflection('v1');
  silentReflection('v1alpha');
} else if (reflection !== 'none') {
  const reflector = new ReflectionService(definition);
  if (reflection === 'both') reflector.addToServer(counting);
  else if (reflection === 'v1') reflector.v1.addToServer(counting);
  else if (reflection === 'v1alpha') reflector.v1Alpha.addToServer(counting);
  else {
    console.error(`unknown reflection ${reflection}`);
    process.exit(2);
  }
}

const credentials = tls
  ? grpc.ServerCredentials.createSsl(tls.ca, [{ cert_chain: tls.cert, private_key: tls.key }], tls.ca !== null)
  : grpc.ServerCredentials.createInsecure();
server.bindAsync(`127.0.0.1:${port}`, credentials, (error, bound) => {
  if (error) {
    console.error(error.message);
    process.exit(1);
  }
  console.log(bound);
});
