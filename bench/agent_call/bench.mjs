// An agent's send through the whole road beside the same send through the command alone: 200
// sequential send_request tool calls from the MCP SDK's client to the real application (mode
// "auto", a small JSON GET from a loopback server), then 200 send_request commands through
// morvane-ipc --session to the same server with the arguments the page gives an agent's send (its
// history row in the project's database, the reply without its credentials, the agent's answer
// built natively); prints both rates and their ratio (goal within 15×), and the bare command
// without those with the ratio to it too. Beside them, 200 pings through the same client, which the server answers without
// the page: the transport's own share of a tool call, and 200 more through another such client to
// the SDK's own server in Node (bench/mcp/sdk-server.mjs) in the same minutes: what the client and
// loopback cost whatever the server. Not a test: run it by hand after a build (node bench/agent_call/bench.mjs).

import { spawn } from 'node:child_process';
import { mkdirSync, mkdtempSync, writeFileSync } from 'node:fs';
import { createServer } from 'node:http';
import { createRequire } from 'node:module';
import { tmpdir } from 'node:os';
import { dirname, join, resolve } from 'node:path';
import { createInterface } from 'node:readline';
import { fileURLToPath } from 'node:url';
import { startApp } from '../../tests/e2e/support/desktop.mjs';
import { pageSteps } from '../../tests/e2e/support/page.mjs';
import { until } from '../../tests/e2e/support/webdriver.mjs';
import { callOk, connectAgent, disconnectAgent } from '../../tests/e2e/support/agent.mjs';

const root = resolve(dirname(fileURLToPath(import.meta.url)), '../..');
const require = createRequire(join(root, 'tests/peers/package.json'));
const { Client } = require('@modelcontextprotocol/sdk/client/index.js');
const { StreamableHTTPClientTransport } = require('@modelcontextprotocol/sdk/client/streamableHttp.js');
const CALLS = 200;
const BODY = JSON.stringify({ id: 1, name: 'Rex', tags: ['a', 'b'] });

const server = createServer((_req, res) => {
	res.writeHead(200, { 'content-type': 'application/json' });
	res.end(BODY);
});
await new Promise((done) => server.listen(0, '127.0.0.1', done));
const url = `http://127.0.0.1:${server.address().port}/pets/1`;

const logDir = mkdtempSync(join(tmpdir(), 'morvane-bench-'));
process.env.MORVANE_E2E_SCRATCH ??= logDir;
const app = await startApp(logDir);
let agent;
let page;
try {
	page = pageSteps(app.session, logDir, 'bench');
	await until('the page', () => app.session.execute('return !!window.__MORVANE_E2E__?.settings;'));
	const folder = join(app.desktop.scratch, 'bench');
	mkdirSync(folder, { recursive: true });
	// A saved request makes the loopback host one the project knows.
	writeFileSync(join(folder, 'requests.yaml'), `formatVersion: 2\nname: Bench\nrequests:\n  - name: Pet\n    method: GET\n    url: "${url}"\n`);
	await page.openProject('bench-agent', 'Bench', folder);
	// No rate limit: 200 calls in a few seconds would otherwise make every send ask.
	await page.inPage(`e2e.settings.update({ agentApprovalMode: 'auto', agentCallsPerMinute: 0 }); return true;`);
	agent = await connectAgent(page, 'bench-agent');
	const sessionId = (await callOk(agent.client, 'start_session', { title: 'bench' })).sessionId;
	const request = { name: 'Pet', method: 'GET', url };
	for (let i = 0; i < 5; i++) await callOk(agent.client, 'send_request', { request, sessionId });
	let started = performance.now();
	for (let i = 0; i < CALLS; i++) {
		const result = await callOk(agent.client, 'send_request', { request, sessionId });
		if (result.status !== 200) throw new Error(`status ${result.status}`);
	}
	const toolMs = performance.now() - started;

	for (let i = 0; i < 5; i++) await agent.client.ping();
	started = performance.now();
	for (let i = 0; i < CALLS; i++) await agent.client.ping();
	const pingMs = performance.now() - started;
	const barePingMs = await barePings();

	// The page's own send road for the same request, without the agent's intake: where the time goes.
	const pageMs = await page.inPage(
		`const req = { name: 'Pet', method: 'GET', url: args[0], headers: {} };
		const started = performance.now();
		for (let i = 0; i < args[1]; i++) await e2e.runStore.sendWithVariables(req, 'bench', {});
		return performance.now() - started;`,
		[url, CALLS]
	);

	const ipc = spawn(join(root, 'build', 'bin', 'morvane-ipc'), ['--session'], { env: { ...process.env, HOME: logDir, XDG_DATA_HOME: join(logDir, 'data') } });
	const lines = createInterface({ input: ipc.stdout });
	const waiting = [];
	lines.on('line', (line) => waiting.shift()?.(JSON.parse(line)));
	const command = (cmd, args) =>
		new Promise((done) => {
			waiting.push(done);
			ipc.stdin.write(`${JSON.stringify({ cmd, args })}\n`);
		});
	const db = `sqlite:${join(folder, '.morvane', 'morvane.db')}`;
	await command('plugin:sql|load', { db });
	const host = new URL(url).host;
	const args = {
		method: 'GET',
		url,
		query: {},
		headers: {},
		body: null,
		envVariables: {},
		workspaceDir: folder,
		projectId: 'bench-agent',
		requestName: 'Pet',
		hideSentCredentials: true,
		sendSettings: { collection: null, collectionName: 'Bench', provider: null, providerName: null, scripts: null },
		historyRow: {
			db,
			name: 'Pet',
			method: 'GET',
			url,
			protocol: 'http',
			source: 'mcp',
			sourceDetail: JSON.stringify({ client: 'bench-agent', tool: 'send_request', host, agentSession: sessionId }),
			requestJson: JSON.stringify(request),
			keepBody: true
		},
		// No call waits under this id: the answer is built and dropped.
		agentReply: { id: 'bench', bodyCap: 262144 }
	};
	// The time of CALLS sends with these arguments, after a few to warm up.
	const sends = async (given, written) => {
		for (let i = 0; i < 5; i++) await command('send_request', given);
		const from = performance.now();
		for (let i = 0; i < CALLS; i++) {
			const line = await command('send_request', given);
			if (line.result?.status !== 200 || (written && typeof line.result.runId !== 'number')) throw new Error(`ipc send: ${JSON.stringify(line).slice(0, 300)}`);
		}
		return performance.now() - from;
	};
	const ipcMs = await sends(args, true);
	// The same request alone, without the row, the redaction and the agent's answer: what earlier figures compared with.
	const bareMs = await sends({ method: 'GET', url, headers: {}, query: {}, envVariables: {} }, false);
	ipc.stdin.end();
	const perSecond = (ms) => (CALLS / ms) * 1000;
	console.log(
		`${CALLS} send_request calls: MCP tool ${perSecond(toolMs).toFixed(0)}/s (${(toolMs / CALLS).toFixed(2)} ms each), ` +
			`morvane-ipc command ${perSecond(ipcMs).toFixed(0)}/s (${(ipcMs / CALLS).toFixed(2)} ms each), ratio ${(toolMs / ipcMs).toFixed(2)} (goal within 15); ` +
			`a bare send ${(bareMs / CALLS).toFixed(2)} ms each (ratio ${(toolMs / bareMs).toFixed(2)}); the page's send road alone ${(pageMs / CALLS).toFixed(2)} ms each; an MCP ping ${(pingMs / CALLS).toFixed(2)} ms each, ` +
			`to the SDK's own server ${(barePingMs / CALLS).toFixed(2)} ms each`
	);
} finally {
	await disconnectAgent(page, agent?.client).catch(() => {});
	await app.stop();
	server.close();
}

/** The time of CALLS pings from the SDK's client to the SDK's own server, after a few to warm up. */
async function barePings() {
	const bare = spawn(process.execPath, [join(root, 'bench/mcp/sdk-server.mjs')], { stdio: ['ignore', 'pipe', 'inherit'] });
	try {
		const [serverUrl] = await new Promise((done, failed) => {
			createInterface({ input: bare.stdout }).once('line', (line) => done(line.split(' ')));
			bare.once('exit', () => failed(new Error('the SDK server ended before it listened')));
		});
		const client = new Client({ name: 'bench', version: '1' });
		// The same header as the application's client sends: the SDK's server ignores it.
		await client.connect(new StreamableHTTPClientTransport(new URL(serverUrl), { requestInit: { headers: { Authorization: 'Bearer bench' } } }));
		for (let i = 0; i < 5; i++) await client.ping();
		const started = performance.now();
		for (let i = 0; i < CALLS; i++) await client.ping();
		const ms = performance.now() - started;
		await client.close();
		return ms;
	} finally {
		bare.kill();
	}
}
