// Time from Send to the response shown in the real application, for a 1 MB and a 20 MB JSON
// body from a loopback server, beside the engine's own time for the same request, a bare
// JSON.parse of the body in the page, and a bare WebKitGTK page (bench/support/bare_window.py)
// that fetches the same body from the same server, parses it and paints its first rows, with
// the time split by the page's send marks; then how far one 50 MB reply raises the peak memory of
// the application's processes. The bare page and the application take turns in BLOCKS blocks of
// ROUNDS rounds a size, so that a change of the machine's load falls on both alike; the first
// round of each block is a warm-up on both sides and is not counted, and each figure is the mean
// of the middle half of the rounds of all blocks (bench/support/figures.mjs). Not a test: run it
// by hand after a build (node bench/page_send/bench.mjs); it prints three lines per size and one
// for memory.

import { mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { createServer } from 'node:http';
import { tmpdir } from 'node:os';
import { dirname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import { scratchEnv, startDesktop } from '../../tests/e2e/support/desktop.mjs';
import { openOnNewRequest } from '../support/app.mjs';
import { middleMean } from '../support/figures.mjs';
import { appProcesses, launch, loadAverage, statusKiB } from '../support/processes.mjs';

const root = resolve(dirname(fileURLToPath(import.meta.url)), '../..');
const binary = join(root, 'build', 'bin', 'morvane');
// SIZES="" leaves only the memory send, in a window that has sent nothing before it.
const SIZES_MB = (process.env.SIZES ?? '1,20').split(',').filter(Boolean).map(Number);
const ROUNDS = Number(process.env.ROUNDS ?? 7);
const BLOCKS = Number(process.env.BLOCKS ?? 3);
const MEMORY_MB = 50;

// One JSON array of about `mb` megabytes, built once per size.
function jsonOf(mb) {
	const row = JSON.stringify({ id: 0, name: 'user-000000', email: 'someone@example.test', tags: ['a', 'b', 'c'], score: 0.5 });
	const count = Math.ceil((mb * 1024 * 1024) / (row.length + 1));
	return JSON.stringify(Array.from({ length: count }, (_, i) => ({ id: i, name: `user-${String(i).padStart(6, '0')}`, email: 'someone@example.test', tags: ['a', 'b', 'c'], score: 0.5 })));
}

const bodies = new Map([...SIZES_MB, MEMORY_MB].map((mb) => [mb, jsonOf(mb)]));

const kib = statusKiB;
// The bare page: for each size, ROUNDS times, fetches the body, parses it and paints the first
// rows of its pretty text, timed as the application's page is (the frame that holds the rows,
// and two frames on); then posts the times to the bare window.
const barePage = (rounds) => `<!doctype html><body><div id="rows"></div><script>
const frame = () => new Promise((done) => requestAnimationFrame(() => done(performance.now())));
(async () => {
	const out = {};
	for (const mb of ${JSON.stringify(SIZES_MB)}) {
		out[mb] = [];
		for (let round = 0; round < ${rounds}; round++) {
			const rows = document.getElementById('rows');
			rows.textContent = '';
			await frame();
			const start = performance.now();
			const value = JSON.parse(await (await fetch('/?mb=' + mb + '&round=' + round)).text());
			const lines = JSON.stringify(value.slice(0, 60), null, 2).split('\\n').slice(0, 60);
			const shown = document.createDocumentFragment();
			for (const line of lines) shown.append(Object.assign(document.createElement('div'), { textContent: line }));
			rows.append(shown);
			const first = (await frame()) - start;
			await frame();
			out[mb].push({ first, painted: (await frame()) - start });
		}
	}
	window.webkit.messageHandlers.bench.postMessage(out);
})();
</script>`;

const server = createServer((req, res) => {
	const url = new URL(req.url, 'http://x');
	if (url.pathname === '/bare.html') {
		res.writeHead(200, { 'content-type': 'text/html' });
		res.end(barePage(ROUNDS + 1));
		return;
	}
	const mb = Number(url.searchParams.get('mb'));
	res.writeHead(200, { 'content-type': 'application/json', 'cache-control': 'no-store' });
	res.end(bodies.get(mb) ?? '[]');
});
await new Promise((done) => server.listen(0, '127.0.0.1', done));
const base = `http://127.0.0.1:${server.address().port}`;

const logDir = mkdtempSync(join(tmpdir(), 'morvane-bench-'));
process.env.MORVANE_E2E_SCRATCH ??= logDir;
const desktop = await startDesktop({ logDir });
const held = {};
try {
	const { session, page } = await openOnNewRequest(desktop, logDir, held);

	const ms = (x) => (x === undefined ? '-' : x.toFixed(1));
	const loads = [];
	const rounds = Object.fromEntries(SIZES_MB.map((mb) => [mb, []]));
	const bareRounds = Object.fromEntries(SIZES_MB.map((mb) => [mb, []]));
	const bareParse = Object.fromEntries(SIZES_MB.map((mb) => [mb, { body: [], reply: [] }]));
	for (let block = 0; block < BLOCKS; block++) {
		loads.push(loadAverage());
		// The bare page runs while the application waits, on the same desktop and server.
		const bareWindow = launch('/usr/bin/python3', [join(root, 'bench', 'support', 'bare_window.py'), `${base}/bare.html`], scratchEnv(mkdtempSync(join(desktop.scratch, 'bare-')), desktop.display));
		const bareTimes = await bareWindow.line((l) => l.page, 120_000).finally(() => bareWindow.stop());
		for (const mb of SIZES_MB) bareRounds[mb].push(...bareTimes[mb].slice(1));
		for (const mb of SIZES_MB) {
			await page.typeInto('input[aria-label="URL"]', `${base}/?mb=${mb}`, { clear: true });
			for (let round = 0; round <= ROUNDS; round++) {
				// Clicks Send, waits inside the page for the status and body to be painted, then for the
				// history row; answers the times of the page's own send marks beside the painted time.
				const times = await session.executeAsync(
					`const done = arguments[0];
					const send = document.querySelector('button[title="Send (Ctrl+Enter)"]');
					const start = performance.now();
					// When the page's changes to the response region land: the view's mount is the first
					// batch after the reply reached the state.
					const changed = [];
					const watch = new MutationObserver(() => changed.push(performance.now() - start));
					watch.observe(document.querySelector('[data-region="bottom"]') ?? document.body, { childList: true, subtree: true });
					send.click();
					const marks = () => Object.fromEntries(performance.getEntriesByType('mark')
						.filter((m) => m.name.startsWith('send:') && m.startTime >= start)
						.map((m) => [m.name.slice(5), m.startTime - start]));
					const recorded = (shown) => {
						const m = marks();
						// A build without the marks has no row mark to wait for.
						if (m.recorded !== undefined || m.shown === undefined) {
							watch.disconnect();
							done({ ...m, first, painted: shown, mounted: changed.find((t) => t >= m.shown), engine: window.__MORVANE_E2E__.runStore.current.response.duration_ms });
						}
						else requestAnimationFrame(() => recorded(shown));
					};
					// The frame whose rendering first holds the status and body rows, and two frames on,
					// by when that frame and any work queued behind it have been painted.
					let first;
					const check = () => {
						const panel = document.querySelector('[data-region="bottom"] [data-panel="response"]');
						const ready = panel?.querySelector('[data-status]') && panel.querySelector('[data-tab-content] pre, [data-tab-content] [data-body]');
						const run = window.__MORVANE_E2E__.runStore.current;
						if (ready && !run.loading) {
							first = performance.now() - start;
							requestAnimationFrame(() => requestAnimationFrame(() => recorded(performance.now() - start)));
						}
						else requestAnimationFrame(check);
					};
					requestAnimationFrame(check);`
				);
				if (round > 0) rounds[mb].push(times);
			}
			// The bounds on the page's side, in the same run: a bare JSON.parse of the body, and of the
			// reply as the bridge hands it over.
			const bare = await session.execute(
				`const response = window.__MORVANE_E2E__.runStore.current.response;
				const envelope = JSON.stringify({ ok: response });
				const time = (f) => { const s = performance.now(); f(); return performance.now() - s; };
				const body = [], reply = [];
				for (let i = 0; i <= ${ROUNDS}; i++) { body.push(time(() => JSON.parse(response.body))); reply.push(time(() => JSON.parse(envelope))); }
				return { body: body.slice(1), reply: reply.slice(1) };`
			);
			bareParse[mb].body.push(...bare.body);
			bareParse[mb].reply.push(...bare.reply);
		}
	}
	const counted = BLOCKS * ROUNDS;
	for (const mb of SIZES_MB) {
		const of = (pick) => {
			const xs = rounds[mb].map(pick).filter((x) => Number.isFinite(x));
			return xs.length ? middleMean(xs) : undefined;
		};
		const shown = rounds[mb].map((r) => r.painted);
		const engine = of((r) => r.engine);
		const parse = middleMean(bareParse[mb].body);
		console.log(
			`${mb} MB JSON (load ${loads.join(', then ')}; ${loadAverage()} at the end): Send to shown ${middleMean(shown).toFixed(0)} ms, first rows in ${ms(of((r) => r.first))} ms (middle mean of ${counted}; min ${Math.min(...shown).toFixed(0)}, max ${Math.max(...shown).toFixed(0)}); engine ${ms(engine)} ms; bare JSON.parse of the body ${ms(parse)} ms; shown / (engine + parse) ${(middleMean(shown) / (engine + parse)).toFixed(2)}x (goal 1.25x)`
		);
		console.log(
			`  phases (middle means, ms): guards and preparing ${ms(of((r) => r.call))}, native and bridge ${ms(of((r) => r.reply - r.call))} (a bare JSON.parse of the whole reply as one text would take ${ms(middleMean(bareParse[mb].reply))}), reply to state ${ms(of((r) => r.shown - r.reply))}, state to the view's rows in the page ${ms(of((r) => r.mounted - r.shown))}, to the frame that holds them ${ms(of((r) => r.first - r.shown))}, to painted ${ms(of((r) => r.painted - r.shown))}; history row written ${ms(of((r) => r.recorded - r.shown))} after the reply showed`
		);
		const bareFirst = middleMean(bareRounds[mb].map((r) => r.first));
		const barePainted = middleMean(bareRounds[mb].map((r) => r.painted));
		console.log(
			`  bare page: fetch, parse and first rows in ${ms(bareFirst)} ms, painted ${ms(barePainted)} ms (middle means of ${bareRounds[mb].length}); the application's first rows ${(of((r) => r.first) / bareFirst).toFixed(2)}x (goal 1.1x), shown ${(middleMean(shown) / barePainted).toFixed(2)}x (goal 1.25x)`
		);
	}

	// Peak memory: each process's high-water mark is reset to what it holds now, then one send.
	await page.typeInto('input[aria-label="URL"]', `${base}/?mb=${MEMORY_MB}`, { clear: true });
	const processes = appProcesses(binary);
	const before = new Map(processes.map(({ pid }) => [pid, kib(pid, 'VmRSS')]));
	for (const { pid } of processes) writeFileSync(`/proc/${pid}/clear_refs`, '5');
	const memoryShown = await session.executeAsync(
		`const done = arguments[0];
		const start = performance.now();
		document.querySelector('button[title="Send (Ctrl+Enter)"]').click();
		const check = () => {
			const shown = performance.getEntriesByName('send:shown').some((m) => m.startTime >= start);
			if (shown && !window.__MORVANE_E2E__.runStore.current.loading) requestAnimationFrame(() => requestAnimationFrame(() => done(performance.now() - start)));
			else requestAnimationFrame(check);
		};
		requestAnimationFrame(check);`
	);
	const grown = processes.map(({ pid, name }) => ({ name, mib: (kib(pid, 'VmHWM') - before.get(pid)) / 1024 }));
	const total = grown.reduce((sum, p) => sum + p.mib, 0);
	const body = bodies.get(MEMORY_MB).length / (1024 * 1024);
	console.log(
		`${MEMORY_MB} MB JSON (load ${loadAverage()}): peak memory grew by ${total.toFixed(1)} MiB over the application's processes (${grown.map((p) => `${p.name} ${p.mib.toFixed(1)}`).join(', ')}), ${(total / body).toFixed(2)}x the ${body.toFixed(1)} MiB body; Send to shown ${memoryShown.toFixed(0)} ms`
	);
} finally {
	await held.session?.delete().catch(() => {});
	await desktop.stop();
	server.close();
	rmSync(logDir, { recursive: true, force: true });
}
