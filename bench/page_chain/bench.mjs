// The 1,000-request chain (a loop over a request with one extraction and an assert on its status)
// run from the Chains view of the real application, with its events, node states and history row,
// beside the same chain through `morvane-ipc`, against one loopback server, in one run. Not a
// test: run it by hand after a build (node bench/page_chain/bench.mjs); it prints the medians and
// the ratio page / morvane-ipc (goal: within 1.5x).

import { spawn } from 'node:child_process';
import { mkdirSync, mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { createServer } from 'node:http';
import { tmpdir } from 'node:os';
import { dirname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import { appCapabilities, startDesktop } from '../../tests/e2e/support/desktop.mjs';
import { pageSteps } from '../../tests/e2e/support/page.mjs';
import { Session, until } from '../../tests/e2e/support/webdriver.mjs';

const root = resolve(dirname(fileURLToPath(import.meta.url)), '../..');
const ipc = join(root, 'build', 'bin', 'morvane-ipc');
const PASSES = 1000;
const ROUNDS = 3;

let hits = 0;
const server = createServer((req, res) => {
	hits += 1;
	res.writeHead(200, { 'content-type': 'application/json' });
	res.end('{"token":"t0k"}');
});
server.keepAliveTimeout = 60_000;
await new Promise((done) => server.listen(0, '127.0.0.1', done));
const url = `http://127.0.0.1:${server.address().port}/reply`;

const position = { x: 0, y: 0 };
const chain = {
	formatVersion: 3,
	name: 'bench',
	nodes: [
		{ id: 'loop', type: 'loop', position, config: { count: String(PASSES) } },
		{ id: 'get', type: 'request', position, request: { inline: { name: 'get', method: 'GET', url } }, extract: [{ var: 'token', from: 'body', path: 'token' }] },
		{ id: 'check', type: 'assert', position, assertions: [{ source: 'status', op: 'eq', expected: '200' }] }
	],
	edges: [
		{ id: 'b', source: 'loop', target: 'get', sourceHandle: 'body' },
		{ id: 'c', source: 'get', target: 'check' }
	]
};

const scratch = mkdtempSync(join(tmpdir(), 'morvane-page-chain-'));
process.env.MORVANE_E2E_SCRATCH ??= scratch;

// One `morvane-ipc run_chain` call, as the native bench makes it; its seconds, after checking
// that every request, extraction and check ran.
function ipcRun() {
	const args = JSON.stringify({ chain, envVariables: {}, onlyTarget: false });
	const env = { ...process.env, HOME: scratch, XDG_DATA_HOME: join(scratch, 'data') };
	return new Promise((done, fail) => {
		const start = performance.now();
		const child = spawn(ipc, ['run_chain', '-'], { env, stdio: ['pipe', 'pipe', 'inherit'] });
		let out = '';
		child.stdout.on('data', (chunk) => (out += chunk));
		child.on('exit', (code) => {
			const seconds = (performance.now() - start) / 1000;
			const last = out.trim().split('\n').pop() ?? '';
			let result;
			try {
				result = JSON.parse(last).result;
			} catch {
				return fail(new Error(`morvane-ipc ended with ${code}: ${out.slice(-500)}`));
			}
			const gets = result?.nodes?.filter((n) => n.nodeId === 'get' && n.status === 200 && n.produced?.token === 't0k').length;
			if (result?.status !== 'passed' || gets !== PASSES) return fail(new Error(`morvane-ipc: status ${result?.status}, ${gets} requests answered`));
			done(seconds);
		});
		child.stdin.end(args);
	});
}

const desktop = await startDesktop({ logDir: scratch });
const session = await Session.create(desktop.driverUrl, appCapabilities).catch(async (error) => {
	await desktop.stop();
	throw error;
});
try {
	const page = pageSteps(session, scratch, 'bench');
	await until('the page', () => session.execute('return !!window.__MORVANE_E2E__;'));
	const folder = join(desktop.scratch, 'bench');
	mkdirSync(join(folder, '.morvane', 'chains'), { recursive: true });
	writeFileSync(join(folder, '.morvane', 'chains', 'bench.yaml'), JSON.stringify(chain, null, 2));
	await page.openProject('bench', 'Bench', folder);
	await page.clickOn('button[aria-label="Chains"]');
	await until('the chain in the navigator', () => page.clickButton('[data-region="left"]', 'bench').catch(() => false));
	const view = '[data-testid="chains-view"]';
	await page.visible(view);
	await until('Run all to be enabled', () =>
		session.execute(`const b = [...document.querySelectorAll('${view} button')].find((b) => b.textContent.trim() === 'Run all'); return b && !b.disabled;`)
	);

	// Clicks Run all; the page itself notes when the run is over (its history row written and the
	// button back) and the Events tab and node states are painted.
	const pageRun = async () => {
		const before = hits;
		await session.execute(
			`const view = document.querySelector('${view}');
			const runAll = () => [...view.querySelectorAll('button')].find((b) => b.textContent.trim() === 'Run all');
			window.__benchDone = null;
			const start = performance.now();
			runAll().click();
			const check = () => {
				const events = document.querySelector('[data-testid="chain-tab-events"]')?.textContent ?? '';
				const button = runAll();
				if (events.includes('Run finished') && button && !button.disabled) requestAnimationFrame(() => requestAnimationFrame(() => (window.__benchDone = performance.now() - start)));
				else requestAnimationFrame(check);
			};
			requestAnimationFrame(check);`
		);
		const ms = await until('the page run to finish', () => session.execute('return window.__benchDone;'), 600_000);
		if (hits - before !== PASSES) throw new Error(`the page's run sent ${hits - before} requests`);
		return ms / 1000;
	};

	const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];
	const pageTimes = [];
	const ipcTimes = [];
	const ratios = [];
	await pageRun(); // warms the page code paths and the history database
	// The sides take turns in each round, so that load on a shared machine falls on both alike.
	for (let round = 0; round < ROUNDS; round++) {
		pageTimes.push(await pageRun());
		ipcTimes.push(await ipcRun());
		ratios.push(pageTimes.at(-1) / ipcTimes.at(-1));
	}
	const rows = await page.inPage(
		`const path = await e2e.invoke('ensure_data_dir', { workspaceDir: args[0] });
		const db = await e2e.invoke('plugin:sql|load', { db: 'sqlite:' + path });
		const count = (query) => e2e.invoke('plugin:sql|select', { db, query, values: [] }).then((r) => r[0]);
		return [await count('SELECT COUNT(*) AS n, SUM(success) AS ok FROM chain_run_history'), await count("SELECT COUNT(*) AS n FROM run_history WHERE source = 'chain'")];`,
		[folder]
	);
	// The request nodes' rows are written after the chain's own row, without the run waiting.
	const runs = (ROUNDS + 1) * PASSES;
	if (rows[0].n !== ROUNDS + 1 || rows[0].ok !== ROUNDS + 1 || rows[1].n !== runs)
		throw new Error(`${rows[0].ok} of ${rows[0].n} chain rows passed for ${ROUNDS + 1} page runs, with ${rows[1].n} of ${runs} request rows`);
	console.log(
		`${PASSES} requests, medians of ${ROUNDS} rounds: page ${median(pageTimes).toFixed(3)} s, morvane-ipc ${median(ipcTimes).toFixed(3)} s`
	);
	console.log(`page / morvane-ipc: ${median(ratios).toFixed(2)}x (goal: within 1.5x; rounds ${ratios.map((r) => r.toFixed(2)).join(', ')})`);
} finally {
	await session.delete().catch(() => {});
	await desktop.stop();
	server.close();
	rmSync(scratch, { recursive: true, force: true });
}
