// History that cannot be kept or read is said once, in the History view, with the reason: a
// write held behind another program's lock past the wait, and a damaged database file. The app
// still sends in both.

import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { mkdirSync, writeFileSync } from 'node:fs';
import { createServer } from 'node:http';
import { join } from 'node:path';
import { after, before, test } from 'node:test';
import { until } from './support/webdriver.mjs';
import { openAppWindow } from './support/window.mjs';

let app;
let api;
let holder;

before(async () => {
	api = await new Promise((done) => {
		const server = createServer((_req, res) => res.writeHead(200, { 'content-type': 'application/json' }).end('{"ok":true}'));
		server.listen(0, '127.0.0.1', () => done(server));
	});
	app = await openAppWindow('history-trouble', 'history');
});

after(async () => {
	holder?.kill();
	await app?.close();
	api?.close();
});

function writeFolder(name) {
	const folder = join(app.desktop.scratch, name);
	mkdirSync(join(folder, '.morvane'), { recursive: true });
	const url = `http://127.0.0.1:${api.address().port}/ping`;
	writeFileSync(join(folder, 'api.yaml'), ['formatVersion: 2', 'name: Api', 'requests:', '  - name: Ping', '    method: GET', `    url: ${url}`, ''].join('\n'));
	return folder;
}

const response = '[data-region="bottom"] [data-panel="response"]';
const problem = '[data-view="history"] [data-history-problem]';

async function sendPing(folder) {
	const { page, session } = app;
	await page.inPage(`const c = await e2e.invoke('read_collection', { path: args[0] }); e2e.tabs.openCollectionRequest(args[0], 0, c.requests[0]);`, [join(folder, 'api.yaml')]);
	await page.visible('input[aria-label="URL"]');
	await session.execute(`document.querySelector('${response} [data-status]')?.remove(); return true;`);
	await page.clickOn('button[title="Send (Ctrl+Enter)"]');
	await until('the reply', async () => (await page.textOf(`${response} [data-status]`)).trim() === '200');
}

const openHistory = () => app.page.inPage(`e2e.tabs.openView('history', 'History');`);

test("a run held behind another program's lock past the wait is said not kept", async () => {
	const { page } = app;
	const folder = writeFolder('locked');
	await page.openProject('e2e-locked', 'Locked', folder);
	await page.withFailureShot(async () => {
		await sendPing(folder);
		await openHistory();
		await until('the first run listed', async () => (await page.textOf('[data-view="history"]')).includes('/ping'));
		holder = spawn('python3', ['-c', "import sqlite3,sys,time\nc=sqlite3.connect(sys.argv[1],isolation_level=None)\nc.execute('BEGIN EXCLUSIVE')\nprint('held',flush=True)\ntime.sleep(60)", join(folder, '.morvane', 'morvane.db')]);
		await new Promise((held) => holder.stdout.once('data', held));
		await sendPing(folder);
		await openHistory();
		const said = await until('the notice', async () => (await page.textOf(problem)) || null, 20_000);
		assert.match(said, /^A run was not kept: another program held the history database \(\.morvane\/morvane\.db\) for more than 5 seconds\./);
		await page.shot('01-locked');
		holder.kill();
		holder = null;
		// Once the lock is let go, the next run is kept again.
		await sendPing(folder);
		await openHistory();
		await until('the next run kept', async () => {
			await page.clickOn('button[aria-label="Refresh history"]');
			return (await page.textOf('[data-view="history"]')).includes('2 runs');
		});
	});
});

test('a damaged history database is said in the History view, and sending still works', async () => {
	const { page } = app;
	const folder = writeFolder('damaged');
	writeFileSync(join(folder, '.morvane', 'morvane.db'), 'not a database '.repeat(400));
	await page.openProject('e2e-damaged', 'Damaged', folder);
	await page.withFailureShot(async () => {
		await sendPing(folder);
		await openHistory();
		const said = await until('the notice', async () => (await page.textOf(problem)) || null);
		assert.match(said, /^History cannot be read or kept: .*not a database.*Sending works all the same\.$/);
		await page.shot('02-damaged');
	});
});
