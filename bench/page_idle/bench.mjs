// The application's idle memory and cold start beside a bare WebKitGTK window (a python3-gi
// WebKit2 4.1 window, bench/support/bare_window.py), in one run, each launch with a home of its
// own: proportional memory (PSS) summed over each one's processes after the same wait, the two
// running side by side, and the time from start to the page's first contentful paint. Not a
// test: run it by hand after a build
// (node bench/page_idle/bench.mjs); it prints one line per round and the medians, with the
// ratios application / bare window (goals: idle within 1.15x, first paint within 1.3x). Beside
// them, the idle memory of a bare window that paints as the application does (no accelerated
// compositing without a GPU): what the page itself weighs; and the anonymous part of the two web
// processes, which other web views on the machine do not move.

import { mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import { appCapabilities, scratchEnv, startDesktop } from '../../tests/e2e/support/desktop.mjs';
import { Session, until } from '../../tests/e2e/support/webdriver.mjs';
import { appProcesses, describePss, launch, loadAverage, processTree, pss, rollupMiB } from '../support/processes.mjs';

const root = resolve(dirname(fileURLToPath(import.meta.url)), '../..');
const binary = join(root, 'build', 'bin', 'morvane');
const bare = join(root, 'bench', 'support', 'bare_window.py');
const PYTHON = '/usr/bin/python3';
const ROUNDS = Number(process.env.ROUNDS ?? 3);
const IDLE_MS = 12_000;

const logDir = mkdtempSync(join(tmpdir(), 'morvane-bench-'));
process.env.MORVANE_E2E_SCRATCH ??= logDir;
const desktop = await startDesktop({ logDir });
const sleep = (ms) => new Promise((done) => setTimeout(done, ms));
const freshEnv = () => scratchEnv(mkdtempSync(join(desktop.scratch, 'launch-')), desktop.display);
// A page with one line of text, so that the bare window has a contentful paint to wait for.
const textPage = join(desktop.scratch, 'text.html');
writeFileSync(textPage, '<!doctype html><title>bare</title><p>Projects</p>');

// The anonymous part of the web process's proportional memory in MiB: what the page's heaps, DOM
// and caches hold. Unlike the pages of shared libraries it does not shift with whatever other web
// views run on the machine, so it shows a change in the page that the totals may hide.
const webAnonymous = (processes) =>
	processes.filter(({ name }) => name.startsWith('WebKitWebProces')).reduce((sum, { pid }) => sum + rollupMiB(pid, 'Pss_Anon'), 0);

// Proportional memory of the application and the bare windows after the idle wait, all started
// at once: the pages they share with each other and with whatever else runs on the machine are
// then split alike between them.
async function idle() {
	const launched = [launch(PYTHON, [bare], freshEnv()), launch(PYTHON, [bare, '--app-rendering'], freshEnv()), launch(binary, [], freshEnv())];
	try {
		await sleep(IDLE_MS);
		return launched.map((one) => {
			const processes = processTree(one.child.pid);
			return { ...pss(processes), anon: webAnonymous(processes) };
		});
	} finally {
		await Promise.all(launched.map((one) => one.stop()));
	}
}

async function bareFirstPaint() {
	const start = Date.now();
	const started = launch(PYTHON, [bare, `file://${textPage}`], freshEnv());
	try {
		return (await started.line((l) => l.paint)) - start;
	} finally {
		await started.stop();
	}
}

// The application is started by the driver (it reads the page's paint mark), so its time holds
// the driver's start too.
async function appFirstPaint() {
	const start = Date.now();
	const session = await Session.create(desktop.driverUrl, appCapabilities);
	try {
		const paint = await until('the first paint', () =>
			session.execute(`const e = performance.getEntriesByName('first-contentful-paint')[0]; return e ? performance.timeOrigin + e.startTime : null;`)
		);
		return paint - start;
	} finally {
		await session.delete().catch(() => {});
		await until('the application to end', () => appProcesses(binary).length === 0, 10_000).catch(() => {});
	}
}

const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];
try {
	const rows = [];
	for (let round = 1; round <= ROUNDS; round++) {
		const load = loadAverage();
		const [bareIdle, likeIdle, appIdle] = await idle();
		const bareStart = await bareFirstPaint();
		const appStart = await appFirstPaint();
		rows.push({ bareIdle: bareIdle.total, likeIdle: likeIdle.total, appIdle: appIdle.total, appAnon: appIdle.anon, likeAnon: likeIdle.anon, bareStart, appStart });
		console.log(
			`round ${round} (load ${load}): idle after ${IDLE_MS / 1000} s: application ${describePss(appIdle)}, bare window ${describePss(bareIdle)}, ${(appIdle.total / bareIdle.total).toFixed(2)}x; bare window painting as the application does ${describePss(likeIdle)}, ${(appIdle.total / likeIdle.total).toFixed(2)}x; web process anonymous ${appIdle.anon.toFixed(1)} MiB against ${likeIdle.anon.toFixed(1)} MiB; first paint: application ${appStart.toFixed(0)} ms, bare window ${bareStart.toFixed(0)} ms, ${(appStart / bareStart).toFixed(2)}x`
		);
	}
	const m = (key) => median(rows.map((r) => r[key]));
	console.log(
		`median of ${ROUNDS}: idle ${m('appIdle').toFixed(1)} MiB against ${m('bareIdle').toFixed(1)} MiB, ${(m('appIdle') / m('bareIdle')).toFixed(2)}x (goal 1.15x), ${(m('appIdle') / m('likeIdle')).toFixed(2)}x the bare window painting as the application does (web process anonymous ${m('appAnon').toFixed(1)} MiB against ${m('likeAnon').toFixed(1)} MiB); first paint ${m('appStart').toFixed(0)} ms against ${m('bareStart').toFixed(0)} ms, ${(m('appStart') / m('bareStart')).toFixed(2)}x (goal 1.3x)`
	);
} finally {
	await desktop.stop();
	rmSync(logDir, { recursive: true, force: true });
}
