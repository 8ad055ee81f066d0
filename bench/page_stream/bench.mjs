// Memory under a fast event stream: about 5,000 small events a second from a loopback server into
// the window of the real application for MINUTES (5 by default), the send settings' response size
// limit off (16 MiB kept). Every 30 s it prints the proportional memory (PSS) of the application's
// processes and how long the page took to answer one script. Not a test: run it by hand after a
// build (node bench/page_stream/bench.mjs); goal: the web process stays within about 200 MiB of
// its first reading, and the page answers within a second throughout.

import { mkdtempSync, rmSync } from 'node:fs';
import { createServer } from 'node:http';
import { tmpdir } from 'node:os';
import { dirname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import { startDesktop } from '../../tests/e2e/support/desktop.mjs';
import { openOnNewRequest } from '../support/app.mjs';
import { appProcesses, describePss, loadAverage, pss } from '../support/processes.mjs';

const root = resolve(dirname(fileURLToPath(import.meta.url)), '../..');
const binary = join(root, 'build', 'bin', 'morvane');
const MINUTES = Number(process.env.MINUTES ?? 5);

let sent = 0;
const server = createServer((req, res) => {
	res.writeHead(200, { 'content-type': 'text/event-stream', 'cache-control': 'no-cache' });
	const timer = setInterval(() => {
		let batch = '';
		for (let i = 0; i < 50; i++) batch += `event: tick\nid: ${++sent}\ndata: {"n":${sent},"at":${Date.now()}}\n\n`;
		res.write(batch);
	}, 10);
	res.on('close', () => clearInterval(timer));
});
await new Promise((done) => server.listen(0, '127.0.0.1', done));

const logDir = mkdtempSync(join(tmpdir(), 'morvane-bench-'));
process.env.MORVANE_E2E_SCRATCH ??= logDir;
const desktop = await startDesktop({ logDir });
const held = {};
try {
	const { session, page } = await openOnNewRequest(desktop, logDir, held);
	await page.typeInto('input[aria-label="URL"]', `http://127.0.0.1:${server.address().port}/events`, { clear: true });
	await page.clickButton('[aria-label="Request sections"]', 'Headers');
	await page.typeInto('input[aria-label="Header"]', 'Accept');
	await page.typeInto('input[data-kv-value]', 'text/event-stream');
	await page.clickOn('button[title="Send (Ctrl+Enter)"]');

	const started = performance.now();
	let first = null;
	while (performance.now() - started < MINUTES * 60_000) {
		await new Promise((done) => setTimeout(done, 30_000));
		const asked = performance.now();
		const count = await session.execute('return window.__MORVANE_E2E__.runStore.current.stream?.eventCount ?? 0;');
		const answered = performance.now() - asked;
		const memory = pss(appProcesses(binary));
		first ??= memory;
		const seconds = ((performance.now() - started) / 1000).toFixed(0);
		console.log(`  ${seconds} s (load ${loadAverage()}): ${count} of ${sent} events counted, the page answered in ${answered.toFixed(0)} ms; ${describePss(memory)}`);
	}
	const last = pss(appProcesses(binary));
	console.log(`${MINUTES} min of a stream of ${sent} events: ${first?.total.toFixed(1)} MiB at the first reading, ${last.total.toFixed(1)} MiB at the end`);
	await page.clickOn('button[title="Stop this request"]').catch(() => {});
} finally {
	await held.session?.delete().catch(() => {});
	await desktop.stop();
	server.closeAllConnections();
	server.close();
	rmSync(logDir, { recursive: true, force: true });
}
