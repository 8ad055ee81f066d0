// Requests per second of our mock against prism-cli serving the same spec (petstore-expanded),
// in one run on this machine, each warmed first, with wrk on kept-alive connections (32 at once,
// then one alone, where each request waits for the last answer): a GET answered from an example
// and a validated POST with a JSON body. Prints both servers' rates,
// the ratio, socket errors, unexpected statuses and each process's peak memory. Not a test: run
// it by hand after building morvane-ipc (node bench/mock/bench.mjs), with the load average below 4.

import { execFileSync, spawn } from 'node:child_process';
import { readFileSync, writeFileSync, mkdtempSync } from 'node:fs';
import { createConnection } from 'node:net';
import { tmpdir } from 'node:os';
import { dirname, join, resolve } from 'node:path';
import { createInterface } from 'node:readline';
import { fileURLToPath } from 'node:url';

const root = resolve(dirname(fileURLToPath(import.meta.url)), '../..');
const spec = resolve(root, '../shared/testdata/openapi/oai-v3.0-petstore-expanded.yaml');
const DURATION = '10s';
const WARM = '3s';
const scratch = mkdtempSync(join(tmpdir(), 'morvane-mock-bench-'));
const postScript = join(scratch, 'post.lua');
writeFileSync(
	postScript,
	`wrk.method = "POST"\nwrk.body = '{"name":"rex","tag":"dog"}'\nwrk.headers["Content-Type"] = "application/json"\n`
);

// morvane-ipc --session: one call per line, answers as JSON lines.
const ipc = spawn(join(root, 'build/bin/morvane-ipc'), ['--session'], { stdio: ['pipe', 'pipe', 'inherit'], env: { ...process.env, HOME: scratch } });
const lines = createInterface({ input: ipc.stdout });
const pending = [];
lines.on('line', (line) => {
	const value = JSON.parse(line);
	if ('result' in value || 'error' in value) pending.shift()?.(value);
});
const call = (cmd, args) =>
	new Promise((done) => {
		pending.push(done);
		ipc.stdin.write(JSON.stringify({ cmd, args }) + '\n');
	});

const peak = (pid) => {
	const status = readFileSync(`/proc/${pid}/status`, 'utf8');
	return Number(/VmHWM:\s+(\d+)/.exec(status)?.[1] ?? 0) / 1024;
};

const listening = (port) =>
	new Promise((done) => {
		const socket = createConnection({ host: '127.0.0.1', port }, () => (socket.end(), done(true)));
		socket.on('error', () => done(false));
	});

function wrk(url, duration, script, connections = 32) {
	const args = [`-t${Math.min(2, connections)}`, `-c${connections}`, `-d${duration}`, '--latency'];
	if (script) args.push('-s', script);
	const out = execFileSync('wrk', [...args, url], { encoding: 'utf8' });
	return {
		rps: Number(/Requests\/sec:\s+([\d.]+)/.exec(out)?.[1] ?? 0),
		socketErrors: /Socket errors: (.*)/.exec(out)?.[1] ?? 'none',
		unexpected: Number(/Non-2xx or 3xx responses: (\d+)/.exec(out)?.[1] ?? 0)
	};
}

const resolved = await call('resolve_spec', { location: spec, workspaceDir: null });
const started = await call('mock_start', { providerId: 'bench', providerName: 'bench', document: resolved.result.document });
const ours = started.result.baseUrl;

const prismPort = 40000 + Math.floor(Math.random() * 10000);
const prism = spawn(join(root, 'tests/peers/node_modules/.bin/prism'), ['mock', '-h', '127.0.0.1', '-p', String(prismPort), '--errors', spec], {
	stdio: 'ignore'
});
for (let i = 0; i < 120 && !(await listening(prismPort)); i++) await new Promise((r) => setTimeout(r, 250));
const theirs = `http://127.0.0.1:${prismPort}`;

const rows = [];
for (const connections of [32, 1]) {
	for (const [name, path, script] of [
		['GET /pets', '/pets', null],
		['POST /pets', '/pets', postScript]
	]) {
		wrk(ours + path, WARM, script, connections);
		wrk(theirs + path, WARM, script, connections);
		const a = wrk(ours + path, DURATION, script, connections);
		const b = wrk(theirs + path, DURATION, script, connections);
		rows.push(
			`${name}, ${connections} connection(s): mock ${a.rps.toFixed(0)} req/s (socket errors ${a.socketErrors}, unexpected ${a.unexpected}); ` +
				`prism ${b.rps.toFixed(0)} req/s (socket errors ${b.socketErrors}, unexpected ${b.unexpected}); ratio ${(a.rps / b.rps).toFixed(1)}x`
		);
	}
}
rows.push(`peak memory: mock process ${peak(ipc.pid).toFixed(0)} MiB, prism ${peak(prism.pid).toFixed(0)} MiB`);
console.log(rows.join('\n'));
prism.kill();
ipc.stdin.end();
