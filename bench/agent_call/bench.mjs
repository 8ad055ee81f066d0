// An agent's send through the whole road beside the same send through the command alone:
// send_request tool calls from the MCP SDK's client to the real application (mode "auto", a small
// JSON GET from a loopback server), send_request commands through morvane-ipc --session to the
// same server with the arguments the page gives an agent's send (its history row in the project's
// database, the reply without its credentials, the agent's answer built natively), and the bare
// command without those. Beside them, pings through the same client, which the server answers
// without the page: the transport's own share of a tool call, and pings through another such
// client to the SDK's own server in Node (bench/mcp/sdk-server.mjs): what the client and loopback
// cost whatever the server. Each kind runs in BLOCKS blocks of CALLS calls, the kinds taking turns
// block by block, so that a change of the machine's load falls on all of them alike; each figure
// is the mean of the middle half of its blocks' times a call (bench/support/figures.mjs), and each
// ratio that of the blocks' own ratios (goal: the tool call within 15× the bare command). Not a
// test: run it by hand after a build (node bench/agent_call/bench.mjs).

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
import { middleMean } from '../support/figures.mjs';
import { loadAverage } from '../support/processes.mjs';

const root = resolve(dirname(fileURLToPath(import.meta.url)), '../..');
const require = createRequire(join(root, 'tests/peers/package.json'));
const { Client } = require('@modelcontextprotocol/sdk/client/index.js');
const { StreamableHTTPClientTransport } = require('@modelcontextprotocol/sdk/client/streamableHttp.js');
const CALLS = Number(process.env.CALLS ?? 40);
const BLOCKS = Number(process.env.BLOCKS ?? 25);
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
let ipc;
let bare;
try {
	page = pageSteps(app.session, logDir, 'bench');
	await until('the page', () => app.session.execute('return !!window.__MORVANE_E2E__?.settings;'));
	const folder = join(app.desktop.scratch, 'bench');
	mkdirSync(folder, { recursive: true });
	// A saved request makes the loopback host one the project knows.
	writeFileSync(join(folder, 'requests.yaml'), `formatVersion: 2\nname: Bench\nrequests:\n  - name: Pet\n    method: GET\n    url: "${url}"\n`);
	await page.openProject('bench-agent', 'Bench', folder);
	// No rate limit: hundreds of calls in a few seconds would otherwise make every send ask.
	await page.inPage(`e2e.settings.update({ agentApprovalMode: 'auto', agentCallsPerMinute: 0 }); return true;`);
	agent = await connectAgent(page, 'bench-agent');
	const sessionId = (await callOk(agent.client, 'start_session', { title: 'bench' })).sessionId;
	const request = { name: 'Pet', method: 'GET', url };

	ipc = spawn(join(root, 'build', 'bin', 'morvane-ipc'), ['--session'], { env: { ...process.env, HOME: logDir, XDG_DATA_HOME: join(logDir, 'data') } });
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
	// The same request alone, without the row, the redaction and the agent's answer: what earlier figures compared with.
	const bareArgs = { method: 'GET', url, headers: {}, query: {}, envVariables: {} };
	const ipcSend = async (given, written) => {
		const line = await command('send_request', given);
		if (line.result?.status !== 200 || (written && typeof line.result.runId !== 'number')) throw new Error(`ipc send: ${JSON.stringify(line).slice(0, 300)}`);
	};
	bare = await bareClient();

	// Each kind's calls of one block: n calls, answering their time in ms.
	const kinds = {
		tool: async (n) => {
			for (let i = 0; i < n; i++) {
				const result = await callOk(agent.client, 'send_request', { request, sessionId });
				if (result.status !== 200) throw new Error(`status ${result.status}`);
			}
		},
		ping: async (n) => {
			for (let i = 0; i < n; i++) await agent.client.ping();
		},
		barePing: async (n) => {
			for (let i = 0; i < n; i++) await bare.client.ping();
		},
		// The page's own send road for the same request, without the agent's intake: where the time goes.
		page: (n) =>
			page.inPage(
				`const req = { name: 'Pet', method: 'GET', url: args[0], headers: {} };
				for (let i = 0; i < args[1]; i++) await e2e.runStore.sendWithVariables(req, 'bench', {});
				return true;`,
				[url, n]
			),
		ipc: async (n) => {
			for (let i = 0; i < n; i++) await ipcSend(args, true);
		},
		bare: async (n) => {
			for (let i = 0; i < n; i++) await ipcSend(bareArgs, false);
		}
	};
	const times = Object.fromEntries(Object.keys(kinds).map((kind) => [kind, []]));
	for (const run of Object.values(kinds)) await run(5);
	const load = loadAverage();
	for (let block = 0; block < BLOCKS; block++) {
		for (const [kind, run] of Object.entries(kinds)) {
			const from = performance.now();
			await run(CALLS);
			times[kind].push((performance.now() - from) / CALLS);
		}
	}

	const each = (kind) => middleMean(times[kind]);
	const ratio = (a, b) => {
		const rs = times[a].map((t, i) => t / times[b][i]);
		return `${middleMean(rs).toFixed(2)} (blocks ${Math.min(...rs).toFixed(2)} to ${Math.max(...rs).toFixed(2)})`;
	};
	const ms = (kind) => `${each(kind).toFixed(2)} ms each`;
	console.log(
		`send_request, ${BLOCKS} blocks of ${CALLS} calls of each kind in turn (load ${load} before, ${loadAverage()} after), middle means of the blocks: ` +
			`MCP tool ${(1000 / each('tool')).toFixed(0)}/s (${ms('tool')}); a bare send ${ms('bare')}, ratio ${ratio('tool', 'bare')} (goal within 15); ` +
			`morvane-ipc command as the page gives it ${ms('ipc')}, ratio ${ratio('tool', 'ipc')}; ` +
			`the page's send road alone ${ms('page')}; an MCP ping ${ms('ping')}, to the SDK's own server ${ms('barePing')}`
	);
} finally {
	ipc?.stdin.end();
	await bare?.close();
	await disconnectAgent(page, agent?.client).catch(() => {});
	await app.stop();
	server.close();
}

/** Another client of the SDK's, connected to the SDK's own server. */
async function bareClient() {
	const server = spawn(process.execPath, [join(root, 'bench/mcp/sdk-server.mjs')], { stdio: ['ignore', 'pipe', 'inherit'] });
	try {
		const [serverUrl] = await new Promise((done, failed) => {
			createInterface({ input: server.stdout }).once('line', (line) => done(line.split(' ')));
			server.once('exit', () => failed(new Error('the SDK server ended before it listened')));
		});
		const client = new Client({ name: 'bench', version: '1' });
		// The same header as the application's client sends: the SDK's server ignores it.
		await client.connect(new StreamableHTTPClientTransport(new URL(serverUrl), { requestInit: { headers: { Authorization: 'Bearer bench' } } }));
		return {
			client,
			close: async () => {
				await client.close().catch(() => {});
				server.kill();
			}
		};
	} catch (error) {
		server.kill();
		throw error;
	}
}
