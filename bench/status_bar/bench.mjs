// What one change of the status bar's text costs the window: the Agent button's text changes on
// every frame for 3 s, and the web process's and the application's CPU per frame and the frame
// interval are printed; beside it the same with the bar's containment taken off, and a 40×12
// contained box changing instead, the least any repaint costs. A bar that lays out and repaints
// alone sits near the box. Not a test: run it by hand after a build (node bench/status_bar/bench.mjs).

import { mkdirSync, mkdtempSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { commandOf, descendants, startApp, statFields } from '../../tests/e2e/support/desktop.mjs';
import { pageSteps } from '../../tests/e2e/support/page.mjs';
import { until } from '../../tests/e2e/support/webdriver.mjs';

const ROUNDS = 3;

// User and system time in clock ticks (a hundredth of a second).
function ticks(pid) {
	const fields = statFields(pid);
	return Number(fields[11]) + Number(fields[12]);
}

const logDir = mkdtempSync(join(tmpdir(), 'morvane-bench-'));
process.env.MORVANE_E2E_SCRATCH ??= logDir;
const app = await startApp(logDir);
try {
	const page = pageSteps(app.session, logDir, 'bench');
	await until('the page', () => app.session.execute('return !!window.__MORVANE_E2E__?.settings;'));
	const folder = join(app.desktop.scratch, 'bench');
	mkdirSync(folder, { recursive: true });
	writeFileSync(join(folder, 'requests.yaml'), `formatVersion: 2\nname: Bench\nrequests:\n  - name: Pet\n    method: GET\n    url: "http://127.0.0.1:9/pets/1"\n`);
	await page.openProject('bench-status', 'Bench', folder);
	await page.inPage(`e2e.settings.update({ agentAccess: true, agentPort: 0 }); return true;`);
	await until('the Agent button', () => app.session.execute(`return !!document.querySelector('[data-agent-button]');`));
	const processes = app.desktop.processes.flatMap((child) => descendants(child.pid));
	const web = processes.filter((pid) => commandOf(pid).startsWith('WebKitWebProc'));
	const ui = processes.filter((pid) => commandOf(pid) === 'morvane');
	const cases = [
		{ name: 'status bar text', target: 'bar', css: '' },
		{ name: 'status bar text, uncontained', target: 'bar', css: '[data-region="status-bar"] { contain: none !important; }' },
		{ name: 'contained 40×12 box', target: 'box', css: '' }
	];
	const sum = (pids) => pids.reduce((total, pid) => total + ticks(pid), 0);
	for (let round = 0; round < ROUNDS; round++) {
		for (const { name, target, css } of cases) {
			const before = [sum(web), sum(ui)];
			const frames = await page.inPage(
				`let style = document.getElementById('bench-css');
				if (!style) { style = document.createElement('style'); style.id = 'bench-css'; document.head.append(style); }
				style.textContent = args[0];
				let box = document.getElementById('bench-box');
				if (!box) {
					box = document.createElement('div');
					box.id = 'bench-box';
					box.style.cssText = 'position:fixed;left:0;top:0;width:40px;height:12px;contain:strict;font-size:9px;z-index:99';
					document.body.append(box);
				}
				const button = document.querySelector('[data-agent-button]');
				const text = [...button.childNodes].find((node) => node.nodeType === 3 && node.nodeValue.trim());
				const shown = text.nodeValue;
				await new Promise((done) => setTimeout(done, 300));
				const gaps = [];
				let last = performance.now();
				const end = last + 3000;
				await new Promise((done) => {
					const frame = (at) => {
						gaps.push(at - last);
						last = at;
						if (args[1] === 'bar') text.nodeValue = 'bench · ' + gaps.length + ' calls';
						else box.textContent = String(gaps.length);
						if (at < end) requestAnimationFrame(frame);
						else done();
					};
					requestAnimationFrame(frame);
				});
				text.nodeValue = shown;
				style.textContent = '';
				gaps.sort((a, b) => a - b);
				return { count: gaps.length, median: gaps[gaps.length >> 1] };`,
				[css, target]
			);
			const perFrame = (from, pids) => (((sum(pids) - from) * 10) / frames.count).toFixed(2);
			console.log(
				`${name}: ${frames.count} frames, median interval ${frames.median.toFixed(1)} ms; CPU per frame: web process ${perFrame(before[0], web)} ms, application ${perFrame(before[1], ui)} ms`
			);
		}
	}
} finally {
	await app.stop();
}
