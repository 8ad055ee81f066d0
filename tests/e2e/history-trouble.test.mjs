// History that cannot be kept or read is said once, in the History view, with the reason: a
// write held behind another program's lock past the wait, a damaged database file, and a project
// folder that cannot be written, whose saved runs still show. The app still sends in each.

import assert from 'node:assert/strict';
import { spawn, spawnSync } from 'node:child_process';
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

let mounted = null;

after(async () => {
	holder?.kill();
	if (mounted) spawnSync('umount', ['-l', mounted]);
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

// A folder that cannot be written, as a read-only mount makes it even for the superuser; where
// this machine lets the test mount nothing, the case is left out.
test('in a project folder that cannot be written the saved runs show, and a new one is said not kept', async (t) => {
	const { page } = app;
	const base = join(app.desktop.scratch, 'readonly');
	mkdirSync(base, { recursive: true });
	if (spawnSync('mount', ['-t', 'tmpfs', 'tmpfs', base]).status !== 0) return t.skip('no mount here');
	mounted = base;
	const folder = writeFolder('readonly');
	await page.openProject('e2e-readonly', 'Read only', folder);
	await page.withFailureShot(async () => {
		await sendPing(folder);
		await openHistory();
		await until('the run listed', async () => (await page.textOf('[data-view="history"]')).includes('/ping'));
		// Closed, the database leaves no log beside it; the folder then turns read-only.
		await page.inPage(`await e2e.invoke('plugin:sql|close', {});`);
		assert.equal(spawnSync('mount', ['-o', 'remount,ro', base]).status, 0);
		await app.session.refresh();
		await until('the project again', () => app.session.execute(`return document.querySelector('button[title="Project menu"]')?.textContent.trim() === 'Read only';`));
		await openHistory();
		await until('the saved run readable', async () => (await page.textOf('[data-view="history"]')).includes('/ping'));
		await sendPing(folder);
		await openHistory();
		const said = await until('the notice', async () => (await page.textOf(problem)) || null);
		assert.equal(said, 'The project folder cannot be written, so new runs are not kept here. The runs saved before still show.');
		await page.shot('03-readonly');
	});
});
