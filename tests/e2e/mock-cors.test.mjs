// A page of another origin calls a mock with a header that is not CORS-safelisted: the browser
// itself asks the mock first (OPTIONS), and the page reads the answer and an exposed mock header.
// The mock runs under the line-protocol tool, the page in a plain WebKitGTK browser, and a byte
// relay in front of the mock writes down what went over the wire, since preflights count nothing.

import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { mkdirSync } from 'node:fs';
import { createServer } from 'node:http';
import { connect, createServer as createTcpServer } from 'node:net';
import { join } from 'node:path';
import { after, before, test } from 'node:test';
import { artifactsDir, builtProgram, miniBrowserCapabilities, startDesktop } from './support/desktop.mjs';
import { Session } from './support/webdriver.mjs';

const PETS = [{ id: 1, name: 'example' }];
const document = {
	openapi: '3.0.3',
	info: { title: 'Pets', version: '1' },
	paths: {
		'/pets': {
			get: {
				operationId: 'listPets',
				responses: { 200: { description: 'ok', content: { 'application/json': { example: PETS } } } }
			}
		}
	}
};

let desktop;
let session;
let ipc;
let site;
let relay;
const wire = [];

// `morvane-ipc --session`: one JSON line in, answers and channel lines out.
function startIpc(home) {
	const child = spawn(builtProgram('morvane-ipc'), ['--session'], {
		env: { PATH: process.env.PATH, LANG: 'C.UTF-8', HOME: home, XDG_DATA_HOME: join(home, 'data') },
		stdio: ['pipe', 'pipe', 'inherit']
	});
	let buffer = '';
	const waiting = [];
	child.stdout.on('data', (chunk) => {
		buffer += chunk;
		for (let end = buffer.indexOf('\n'); end >= 0; end = buffer.indexOf('\n')) {
			const line = JSON.parse(buffer.slice(0, end));
			buffer = buffer.slice(end + 1);
			if ('result' in line || 'error' in line) waiting.shift()?.(line);
		}
	});
	child.on('exit', (code) => {
		for (const done of waiting.splice(0)) done({ error: `morvane-ipc ended with ${code}` });
	});
	return {
		child,
		call(cmd, args) {
			return new Promise((done) => {
				waiting.push(done);
				child.stdin.write(`${JSON.stringify({ cmd, args })}\n`);
			});
		}
	};
}

// Passes bytes both ways untouched; each connection's two directions are kept whole.
function startRelay(port) {
	const server = createTcpServer((client) => {
		const record = { sent: '', answered: '' };
		wire.push(record);
		const upstream = connect(port, '127.0.0.1');
		client.on('data', (chunk) => (record.sent += chunk.toString('latin1')));
		upstream.on('data', (chunk) => (record.answered += chunk.toString('latin1')));
		client.pipe(upstream).pipe(client);
		const close = () => {
			client.destroy();
			upstream.destroy();
		};
		client.on('error', close);
		upstream.on('error', close);
		client.on('close', close);
		upstream.on('close', close);
	});
	return new Promise((done) => server.listen(0, '127.0.0.1', () => done(server)));
}

const requestLines = () => wire.flatMap((record) => [...record.sent.matchAll(/^([A-Z]+) (\S+) HTTP\/1\.1\r$/gm)].map((m) => `${m[1]} ${m[2]}`));
const header = (name) =>
	wire.flatMap((record) => [...record.sent.matchAll(new RegExp(`^${name}: (.*)\\r$`, 'gim'))].map((m) => m[1].trim().toLowerCase()));
const statusLines = () => wire.flatMap((record) => [...record.answered.matchAll(/^HTTP\/1\.1 (\d{3})/gm)].map((m) => Number(m[1])));

before(async () => {
	const artifacts = artifactsDir('mock-cors');
	mkdirSync(artifacts, { recursive: true });
	desktop = await startDesktop({ logDir: artifacts });
	const home = join(desktop.scratch, 'ipc-home');
	mkdirSync(join(home, 'data'), { recursive: true });
	ipc = startIpc(home);
	desktop.processes.push(ipc.child);
	site = createServer((req, res) => {
		res.writeHead(200, { 'content-type': 'text/html; charset=utf-8' });
		res.end('<!doctype html><title>other origin</title><p>calls the mock</p>');
	});
	await new Promise((done) => site.listen(0, '127.0.0.1', done));
	session = await Session.create(desktop.driverUrl, miniBrowserCapabilities);
});

after(async () => {
	await session?.delete().catch(() => {});
	relay?.close();
	site?.closeAllConnections();
	site?.close();
	await desktop?.stop();
});

test('a cross-origin fetch with a non-safelisted header passes the mock preflight and reads an exposed header', async () => {
	const started = await ipc.call('mock_start', { providerId: 'pets', providerName: 'Pets', document });
	assert.ok(started.result, JSON.stringify(started));
	relay = await startRelay(started.result.port);
	const mockUrl = `http://127.0.0.1:${relay.address().port}`;
	const pageUrl = `http://127.0.0.1:${site.address().port}/`;

	await session.navigate(pageUrl);
	const read = await session.executeAsync(
		`const [url, done] = arguments;
		fetch(url, { headers: { 'X-Trace': '1' } })
			.then(async (reply) => done({
				status: reply.status,
				body: await reply.json(),
				mock: reply.headers.get('x-morvane-mock'),
				operation: reply.headers.get('x-morvane-mock-operation')
			}))
			.catch((error) => done({ error: String(error) }));`,
		[`${mockUrl}/pets`]
	);
	assert.deepEqual(read, { status: 200, body: PETS, mock: '1', operation: 'GET /pets' });

	// The browser asked first, for the header the page set, and the mock let it through.
	assert.deepEqual(requestLines(), ['OPTIONS /pets', 'GET /pets']);
	assert.deepEqual(header('access-control-request-headers'), ['x-trace']);
	const { origin } = new URL(pageUrl);
	assert.deepEqual(header('origin'), [origin, origin]);
	assert.deepEqual(statusLines(), [204, 200]);

	const listed = await ipc.call('mock_status', {});
	assert.equal(listed.result.length, 1);
	assert.equal(listed.result[0].stats.served, 1);
	assert.equal(listed.result[0].stats.rejected, 0);
});
