// The tunnel's forwarding, one run, beside a yamux-js client on the same stand-in edge:
// - a 64 MB download through the edge's public port (goal: throughput at least 1.0x theirs);
// - 1,000 small GETs, 50 at a time, each on a new connection (goal: median latency within 1.2x).
// Not a test: run it by hand after building morvane-ipc (node bench/tunnel/bench.mjs); it prints
// each side's figures and the two ratios.

import { spawn } from 'node:child_process';
import { createServer, get } from 'node:http';
import { connect, createServer as createTcp } from 'node:net';
import { createInterface } from 'node:readline';
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import { createRequire } from 'node:module';

const root = resolve(dirname(fileURLToPath(import.meta.url)), '../..');
const peers = join(root, 'tests', 'peers');
const require = createRequire(join(peers, 'package.json'));
const WebSocket = require('ws');
const yamux = require('yamux-js');
const BIG = 64 * 1024 * 1024;
const SMALL = 1000;
const AT_ONCE = 50;

const freePort = () => new Promise((done) => {
	const s = createTcp().listen(0, '127.0.0.1', () => { const { port } = s.address(); s.close(() => done(port)); });
});
const sleep = (ms) => new Promise((done) => setTimeout(done, ms));
const median = (values) => values.sort((a, b) => a - b)[Math.floor(values.length / 2)];

async function startPeer(script, args) {
	const child = spawn('node', [join(peers, script), ...args.map(String)], { stdio: ['ignore', 'pipe', 'inherit'] });
	for (let i = 0; i < 100; i++) {
		const up = await new Promise((done) => {
			const s = connect(args[0], '127.0.0.1', () => { s.destroy(); done(true); });
			s.on('error', () => done(false));
		});
		if (up) return child;
		await sleep(50);
	}
	throw new Error(`${script} did not start`);
}

// The local server: /big is 64 MB, anything else a few bytes; every answer closes its connection.
const chunk = Buffer.alloc(1 << 20, 'x');
const local = createServer((req, res) => {
	res.setHeader('connection', 'close');
	if (req.url === '/big') {
		res.setHeader('content-length', BIG);
		let left = BIG / chunk.length;
		const more = () => { while (left > 0) { left--; if (!res.write(chunk)) return res.once('drain', more); } res.end(); };
		return more();
	}
	res.end('ok');
});

function fetchAll(port, path) {
	return new Promise((done, fail) => {
		const start = performance.now();
		get({ host: '127.0.0.1', port, path, agent: false }, (res) => {
			let bytes = 0;
			res.on('data', (c) => { bytes += c.length; });
			res.on('end', () => done({ bytes, ms: performance.now() - start }));
			res.on('error', fail);
		}).on('error', fail);
	});
}

async function measure(publicPort) {
	const big = await fetchAll(publicPort, '/big').catch((e) => { throw new Error(`the download failed: ${e.message}`); });
	if (big.bytes !== BIG) throw new Error(`the download came back with ${big.bytes} bytes`);
	const latencies = [];
	let next = 0;
	await Promise.all(Array.from({ length: AT_ONCE }, async () => {
		while (next < SMALL) {
			next++;
			const small = await fetchAll(publicPort, '/small').catch((e) => { throw new Error(`a GET failed: ${e.message}`); });
			latencies.push(small.ms);
		}
	}));
	return { mbps: BIG / 1e6 / (big.ms / 1000), medianMs: median(latencies) };
}

// The yamux-js client: the same forwarding, written against that library.
function yamuxClient(edgePort, token, localPort) {
	return new Promise((done, fail) => {
		const ws = new WebSocket(`ws://127.0.0.1:${edgePort}/connect`, { headers: { authorization: `Bearer ${token}` } });
		// yamux-js never forgets a stream its peer half-closed, so its backlog cap would refuse the
		// 257th connection.
		const mux = new yamux.Client({ enableKeepAlive: false, acceptBacklog: 1e6, logger: () => {} });
		mux.onStream = (stream) => {
			const socket = connect(localPort, '127.0.0.1');
			socket.on('error', () => stream.destroy());
			stream.on('error', () => socket.destroy());
			stream.pipe(socket);
			// Frames of at most 16 KiB, as ours: yamux-js refuses a stream whose window a larger one
			// empties before its update goes out.
			socket.on('data', (c) => {
				let ok = true;
				for (let at = 0; at < c.length; at += 16384) ok = stream.write(c.subarray(at, at + 16384)) && ok;
				if (!ok) socket.pause();
			});
			stream.on('drain', () => socket.resume());
			socket.on('end', () => stream.end());
			stream.on('finish', () => stream.close());
		};
		mux.on('data', (c) => ws.send(c));
		mux.on('error', () => {});
		ws.on('message', (data) => mux.write(Buffer.from(data)));
		ws.on('open', () => done(ws));
		ws.on('error', fail);
	});
}

const scratch = mkdtempSync(join(tmpdir(), 'morvane-tunnel-bench-'));
const children = [];
try {
	await new Promise((done) => local.listen(0, '127.0.0.1', done));
	const localPort = local.address().port;
	const [cloudPort, edgePort, publicPort] = [await freePort(), await freePort(), await freePort()];
	children.push(await startPeer('cloud-standin.mjs', [cloudPort]));
	children.push(await startPeer('tunnel-edge.mjs', [edgePort, publicPort]));

	const ipc = spawn(join(root, 'build', 'bin', 'morvane-ipc'), ['--session'], {
		stdio: ['pipe', 'pipe', 'inherit'],
		env: { ...process.env, HOME: scratch, XDG_DATA_HOME: join(scratch, 'data'),
		       MORVANE_TEST_CLOUD_URL: `http://127.0.0.1:${cloudPort}`, MORVANE_TEST_TUNNEL_URL: `ws://127.0.0.1:${edgePort}` },
	});
	children.push(ipc);
	const lines = createInterface({ input: ipc.stdout })[Symbol.asyncIterator]();
	const send = (cmd, args) => ipc.stdin.write(JSON.stringify({ cmd, args }) + '\n');
	const until = async (wanted) => { for (;;) { const { value } = await lines.next(); const line = JSON.parse(value); if (wanted(line)) return line; } };
	send('sync_connect', { deviceToken: 'dev-standin' });
	await until((l) => 'result' in l);
	send('tunnel_start', { port: localPort });
	await until((l) => l.event === 'tunnel' && l.payload[0]?.state === 'connected');
	const ours = await measure(publicPort);
	send('tunnel_stop', { id: 'tun_1' });
	await until((l) => 'result' in l);

	const ws = await yamuxClient(edgePort, 'tun-bench', localPort);
	await sleep(200);
	const theirs = await measure(publicPort);
	ws.terminate();

	console.log(`64 MB download: ours ${ours.mbps.toFixed(0)} MB/s, yamux-js ${theirs.mbps.toFixed(0)} MB/s, ` +
	            `throughput ratio ${(ours.mbps / theirs.mbps).toFixed(2)}x (goal >= 1.0x)`);
	console.log(`${SMALL} GETs, ${AT_ONCE} at a time: median ours ${ours.medianMs.toFixed(1)} ms, yamux-js ` +
	            `${theirs.medianMs.toFixed(1)} ms, latency ratio ${(ours.medianMs / theirs.medianMs).toFixed(2)}x (goal <= 1.2x)`);
} finally {
	for (const child of children) child.kill();
	local.close();
	rmSync(scratch, { recursive: true, force: true });
}
