// Memory with use: 5,000 sends of a 100 kB JSON reply from the window of the real application,
// each shown and written to the run history (history on, response bodies recorded), against a
// loopback server; the proportional memory (PSS) summed over the application's processes after
// the first 500 sends and after the last (each read at once and after SETTLE_MS of idle, 5 s by
// default), and the size of the project's history database. Not a
// test: run it by hand after a build (node bench/page_growth/bench.mjs); it prints the memory
// after every 500 sends, then the summary (goal: after the last at most 1.1x after the first 500).
// Beside it, the processes' anonymous memory: PSS also shares out the library pages that every
// other WebKit process on the machine maps, so it moves as those come and go.

import { existsSync, mkdtempSync, readFileSync, rmSync, statSync } from 'node:fs';
import { createServer } from 'node:http';
import { tmpdir } from 'node:os';
import { dirname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import { startDesktop } from '../../tests/e2e/support/desktop.mjs';
import { openOnNewRequest } from '../support/app.mjs';
import { appProcesses, describePss, loadAverage, pss } from '../support/processes.mjs';

const root = resolve(dirname(fileURLToPath(import.meta.url)), '../..');
const binary = join(root, 'build', 'bin', 'morvane');
const SENDS = Number(process.env.SENDS ?? 5000);

const FIRST = SENDS / 10;
// Few enough sends per script that one call stays well inside the driver's script timeout.
const BATCH = 50;
const SETTLE_MS = Number(process.env.SETTLE_MS ?? 5000);

/** Each process's anonymous memory in MiB, and their sum. */
function anonymous(processes) {
	const each = processes.map(({ pid, name }) => {
		let text = '';
		try {
			text = readFileSync(`/proc/${pid}/smaps_rollup`, 'utf8');
		} catch {
			// gone
		}
		return { name, mib: Number(text.match(/^Anonymous:\s+(\d+)/m)?.[1] ?? 0) / 1024 };
	});
	return { each, total: each.reduce((sum, p) => sum + p.mib, 0) };
}

const row = (i) => ({ id: i, name: `user-${String(i).padStart(6, '0')}`, email: 'someone@example.test', tags: ['a', 'b', 'c'], score: 0.5 });
const body = JSON.stringify(Array.from({ length: Math.ceil((100 * 1024) / (JSON.stringify(row(0)).length + 1)) }, (_, i) => row(i)));
const server = createServer((req, res) => {
	res.writeHead(200, { 'content-type': 'application/json', 'cache-control': 'no-store' });
	res.end(body);
});
server.keepAliveTimeout = 60_000;
await new Promise((done) => server.listen(0, '127.0.0.1', done));

const logDir = mkdtempSync(join(tmpdir(), 'morvane-bench-'));
process.env.MORVANE_E2E_SCRATCH ??= logDir;
const desktop = await startDesktop({ logDir });
const held = {};
try {
	const { session, page, folder } = await openOnNewRequest(desktop, logDir, held);
	await page.typeInto('input[aria-label="URL"]', `http://127.0.0.1:${server.address().port}/`, { clear: true });

	// Sends `count` times, each once the last one's reply is shown and its history row written.
	const send = (count) =>
		session.executeAsync(
			`const [count, done] = arguments;
			const once = () => new Promise((sent) => {
				const start = performance.now();
				document.querySelector('button[title="Send (Ctrl+Enter)"]').click();
				const check = () => {
					const recorded = performance.getEntriesByName('send:recorded').some((m) => m.startTime >= start);
					if (recorded && !window.__MORVANE_E2E__.runStore.current.loading) sent();
					else requestAnimationFrame(check);
				};
				requestAnimationFrame(check);
			});
			(async () => { for (let i = 0; i < count; i++) await once(); done(true); })();`,
			[count]
		);
	const sendMany = async (count) => {
		for (let sent = 0; sent < count; sent += BATCH) await send(Math.min(BATCH, count - sent));
	};

	// The figures after every tenth of the sends, so that a run that stops early shows its trend.
	const started = performance.now();
	const marks = [];
	for (let sent = 0; sent < SENDS; sent += FIRST) {
		await sendMany(FIRST);
		let processes = appProcesses(binary);
		const busy = { memory: pss(processes), anon: anonymous(processes) };
		// The page's collector runs on its own schedule, so a reading right after the last send
		// lands anywhere in its cycle; the reading after a short idle is what stays.
		await new Promise((done) => setTimeout(done, SETTLE_MS));
		processes = appProcesses(binary);
		marks.push({ sent: sent + FIRST, load: loadAverage(), busy, memory: pss(processes), anon: anonymous(processes) });
		const { memory, anon } = marks.at(-1);
		console.log(
			`  after ${sent + FIRST} sends (load ${marks.at(-1).load}): at once ${busy.memory.total.toFixed(1)} MiB, anonymous ${busy.anon.total.toFixed(1)}; after ${SETTLE_MS / 1000} s idle ${describePss(memory)}; anonymous ${describePss(anon)}`
		);
	}
	const seconds = (performance.now() - started) / 1000;
	const [first, last] = [marks[0], marks.at(-1)];
	const database = join(folder, '.morvane', 'morvane.db');
	const size = ['', '-wal'].reduce((sum, end) => sum + (existsSync(database + end) ? statSync(database + end).size : 0), 0);
	console.log(
		`${SENDS} sends of a ${(body.length / 1024).toFixed(0)} kB JSON reply in ${seconds.toFixed(0)} s: after ${first.sent} ${first.memory.total.toFixed(1)} MiB, after ${last.sent} ${last.memory.total.toFixed(1)} MiB, ${(last.memory.total / first.memory.total).toFixed(2)}x (goal 1.1x; read at once ${first.busy.memory.total.toFixed(1)} and ${last.busy.memory.total.toFixed(1)} MiB, ${(last.busy.memory.total / first.busy.memory.total).toFixed(2)}x); anonymous ${first.anon.total.toFixed(1)} and ${last.anon.total.toFixed(1)} MiB, ${(last.anon.total / first.anon.total).toFixed(2)}x; history database ${(size / (1024 * 1024)).toFixed(1)} MiB`
	);
} finally {
	await held.session?.delete().catch(() => {});
	await desktop.stop();
	server.close();
	rmSync(logDir, { recursive: true, force: true });
}
