// The MCP SDK's client against the real window, a read tool that does next to nothing
// (get_active_project): sequential calls per second beside the SDK's own server in Node with the
// same client, then 50 clients at once for 20 s (errors, p50 and p99), and the page's memory (its
// web process) before, at the end of the load, and after the clients close. Not a test: run it by
// hand after a build (node bench/agent_load/bench.mjs).

import { spawn } from 'node:child_process';
import { readdirSync, readFileSync } from 'node:fs';
import { createRequire } from 'node:module';
import { dirname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import { withBenchApp } from '../page_app.mjs';
import { connectAgent, disconnectAgent } from '../../tests/e2e/support/agent.mjs';

const root = resolve(dirname(fileURLToPath(import.meta.url)), '../..');
const require = createRequire(join(root, 'tests/peers/package.json'));
const { Client } = require('@modelcontextprotocol/sdk/client/index.js');
const { StreamableHTTPClientTransport } = require('@modelcontextprotocol/sdk/client/streamableHttp.js');

const SEQUENTIAL = 1000;
const CLIENTS = 50;
const LOAD_MS = 20_000;

async function connect(url, token, name) {
	const client = new Client({ name, version: '1' });
	const headers = token ? { Authorization: `Bearer ${token}` } : {};
	await client.connect(new StreamableHTTPClientTransport(new URL(url), { requestInit: { headers } }));
	return client;
}

async function sequential(client, tool) {
	for (let i = 0; i < 50; i++) await client.callTool({ name: tool, arguments: {} });
	const started = performance.now();
	for (let i = 0; i < SEQUENTIAL; i++) {
		const result = await client.callTool({ name: tool, arguments: {} });
		if (result.isError) throw new Error(`${tool}: ${result.content?.[0]?.text}`);
	}
	return (SEQUENTIAL / (performance.now() - started)) * 1000;
}

// The resident memory of the web processes whose environment names the run's own folder.
function pageMegabytes(marker) {
	let kb = 0;
	for (const pid of readdirSync('/proc').filter((p) => /^\d+$/.test(p))) {
		try {
			if (!readFileSync(`/proc/${pid}/cmdline`, 'utf8').includes('WebKitWebProcess')) continue;
			if (!readFileSync(`/proc/${pid}/environ`, 'utf8').includes(marker)) continue;
			kb += Number(/VmRSS:\s+(\d+)/.exec(readFileSync(`/proc/${pid}/status`, 'utf8'))?.[1] ?? 0);
		} catch {
			// a process that ended meanwhile
		}
	}
	return Math.round(kb / 1024);
}

const percentile = (sorted, p) => sorted[Math.min(sorted.length - 1, Math.floor(sorted.length * p))] ?? 0;

await withBenchApp(async ({ page, desktop }) => {
	await page.inPage(`e2e.settings.update({ agentCallsPerMinute: 0 }); return true;`);
	const agent = await connectAgent(page, 'bench-agent');
	try {
		const ours = await sequential(agent.client, 'get_active_project');

		const sdk = spawn('node', [join(root, 'bench/mcp/sdk-server.mjs')], { stdio: ['ignore', 'pipe', 'inherit'] });
		const first = await new Promise((done) => sdk.stdout.once('data', (d) => done(String(d))));
		const reference = await connect(first.split(' ')[0], '', 'bench');
		const theirs = await sequential(reference, 'get_project_summary');
		await reference.close();
		sdk.kill();

		const marker = dirname(desktop.scratch);
		const before = pageMegabytes(marker);
		const clients = await Promise.all(Array.from({ length: CLIENTS }, (_, i) => connect(agent.url, agent.token, `load-${i}`)));
		const times = [];
		let errors = 0;
		const until = performance.now() + LOAD_MS;
		await Promise.all(
			clients.map(async (client) => {
				while (performance.now() < until) {
					const started = performance.now();
					try {
						const result = await client.callTool({ name: 'get_active_project', arguments: {} });
						if (result.isError) errors += 1;
					} catch {
						errors += 1;
					}
					times.push(performance.now() - started);
				}
			})
		);
		const loaded = pageMegabytes(marker);
		await Promise.all(clients.map((c) => c.close().catch(() => {})));
		await new Promise((done) => setTimeout(done, 5000));
		const after = pageMegabytes(marker);
		times.sort((a, b) => a - b);
		console.log(
			`get_active_project, one client: real window ${ours.toFixed(0)}/s, SDK server in Node ${theirs.toFixed(0)}/s, ratio ${(ours / theirs).toFixed(2)} (goal at least 1)`
		);
		console.log(
			`${CLIENTS} clients for ${LOAD_MS / 1000} s: ${times.length} calls, ${errors} errors, p50 ${percentile(times, 0.5).toFixed(1)} ms, ` +
				`p99 ${percentile(times, 0.99).toFixed(1)} ms (goal under 100); page memory ${before} → ${loaded} → ${after} MB (goal back within 10%)`
		);
	} finally {
		await disconnectAgent(page, agent.client).catch(() => {});
	}
});
