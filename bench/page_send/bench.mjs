// Time from Send to the response shown in the real application, for a 1 MB and a 20 MB JSON
// body from a loopback server, beside the engine's own time for the same request. Not a test:
// run it by hand after a build (node bench/page_send/bench.mjs); it prints one line per size.

import { mkdirSync, mkdtempSync, rmSync } from 'node:fs';
import { createServer } from 'node:http';
import { tmpdir } from 'node:os';
import { dirname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import { startDesktop } from '../../tests/e2e/support/desktop.mjs';
import { pageSteps } from '../../tests/e2e/support/page.mjs';
import { Session, until } from '../../tests/e2e/support/webdriver.mjs';

const root = resolve(dirname(fileURLToPath(import.meta.url)), '../..');
const binary = join(root, 'build', 'bin', 'morvane');
const SIZES_MB = [1, 20];
const ROUNDS = 5;

// One JSON array of about `mb` megabytes, built once per size.
function jsonOf(mb) {
	const row = JSON.stringify({ id: 0, name: 'user-000000', email: 'someone@example.test', tags: ['a', 'b', 'c'], score: 0.5 });
	const count = Math.ceil((mb * 1024 * 1024) / (row.length + 1));
	return JSON.stringify(Array.from({ length: count }, (_, i) => ({ id: i, name: `user-${String(i).padStart(6, '0')}`, email: 'someone@example.test', tags: ['a', 'b', 'c'], score: 0.5 })));
}

const bodies = new Map(SIZES_MB.map((mb) => [mb, jsonOf(mb)]));
const server = createServer((req, res) => {
	const mb = Number(new URL(req.url, 'http://x').searchParams.get('mb'));
	res.writeHead(200, { 'content-type': 'application/json' });
	res.end(bodies.get(mb) ?? '[]');
});
await new Promise((done) => server.listen(0, '127.0.0.1', done));
const base = `http://127.0.0.1:${server.address().port}`;

const logDir = mkdtempSync(join(tmpdir(), 'morvane-bench-'));
process.env.MORVANE_E2E_SCRATCH ??= logDir;
const desktop = await startDesktop({ logDir });
let session;
try {
	session = await Session.create(desktop.driverUrl, { 'webkitgtk:browserOptions': { binary, args: ['--automation'] } });
	const page = pageSteps(session, logDir, 'bench');
	await until('the page', () => session.execute('return !!window.__MORVANE_E2E__;'));
	const folder = join(desktop.scratch, 'bench');
	mkdirSync(folder, { recursive: true });
	await page.openProject('bench', 'Bench', folder);
	await page.clickOn('button[aria-label="New request"]');

	const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];
	for (const mb of SIZES_MB) {
		await page.typeInto('input[aria-label="URL"]', `${base}/?mb=${mb}`, { clear: true });
		const shown = [];
		const engine = [];
		for (let round = 0; round < ROUNDS; round++) {
			// Clicks Send and waits inside the page for the status and body to be painted.
			const [ms, engineMs] = await session.executeAsync(
				`const done = arguments[0];
				const send = document.querySelector('button[title="Send (Ctrl+Enter)"]');
				const start = performance.now();
				send.click();
				const check = () => {
					const panel = document.querySelector('[data-region="bottom"] [data-panel="response"]');
					const ready = panel?.querySelector('[data-status]') && panel.querySelector('[data-tab-content] pre, [data-tab-content] [data-body]');
					const run = window.__MORVANE_E2E__.runStore.current;
					if (ready && !run.loading) requestAnimationFrame(() => requestAnimationFrame(() => done([performance.now() - start, run.response.duration_ms])));
					else requestAnimationFrame(check);
				};
				requestAnimationFrame(check);`
			);
			shown.push(ms);
			engine.push(engineMs);
		}
		console.log(
			`${mb} MB JSON: Send to shown ${median(shown).toFixed(0)} ms (median of ${ROUNDS}; min ${Math.min(...shown).toFixed(0)}, max ${Math.max(...shown).toFixed(0)}); engine ${median(engine)} ms`
		);
	}
} finally {
	await session?.delete().catch(() => {});
	await desktop.stop();
	server.close();
	rmSync(logDir, { recursive: true, force: true });
}
