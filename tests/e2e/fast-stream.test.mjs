// A fast event stream left running: about 5,000 small events a second from a loopback server for
// STREAM_SECONDS (120 by default). The page keeps answering, draws only the events in view, and
// says that it let the oldest go; the count shown is every event the server sent.

import assert from 'node:assert/strict';
import { createServer } from 'node:http';
import { mkdirSync } from 'node:fs';
import { join } from 'node:path';
import { after, before, test } from 'node:test';
import { until } from './support/webdriver.mjs';
import { openAppWindow } from './support/window.mjs';

const SECONDS = Number(process.env.STREAM_SECONDS ?? 120);
let app;
let page;
let server;
let sent = 0;
let ended = false;

before(async () => {
	server = createServer((req, res) => {
		res.writeHead(200, { 'content-type': 'text/event-stream', 'cache-control': 'no-cache' });
		const started = Date.now();
		// 50 events every 10 ms, until the time is up.
		const timer = setInterval(() => {
			let batch = '';
			for (let i = 0; i < 50; i++) batch += `event: tick\nid: ${++sent}\ndata: {"n":${sent},"at":${Date.now()}}\n\n`;
			res.write(batch);
			if (Date.now() - started > SECONDS * 1000) {
				clearInterval(timer);
				ended = true;
				res.end();
			}
		}, 10);
		res.on('close', () => clearInterval(timer));
	});
	await new Promise((done) => server.listen(0, '127.0.0.1', done));
	app = await openAppWindow('fast-stream', 'stream');
	page = app.page;
	const folder = join(app.desktop.scratch, 'stream');
	mkdirSync(folder, { recursive: true });
	await page.openProject('e2e-stream', 'Stream', folder);
});

after(async () => {
	await app?.close();
	server?.closeAllConnections();
	server?.close();
});

const response = '[data-region="bottom"] [data-panel="response"]';
const shown = () =>
	app.session.execute(
		`const r = document.querySelector(arguments[0]);
		return { count: Number(r?.querySelector('[data-stream-count]')?.textContent.split(' ')[0] ?? -1), rows: r?.querySelectorAll('[data-sse-event]').length ?? 0,
			dropped: r?.querySelector('[data-stream-dropped]')?.textContent ?? null, state: r?.querySelector('[data-stream-state]')?.textContent.trim() ?? null };`,
		[response]
	);

test('a fast stream for minutes keeps the page answering and keeps only its most recent part', async (t) => {
	await page.withFailureShot(async () => {
		await page.clickOn('button[aria-label="New request"]');
		await page.typeInto('input[aria-label="URL"]', `http://127.0.0.1:${server.address().port}/events`, { clear: true });
		await page.clickButton('[aria-label="Request sections"]', 'Headers');
		await page.typeInto('input[aria-label="Header"]', 'Accept');
		await page.typeInto('input[data-kv-value]', 'text/event-stream');
		await page.clickOn('button[title="Send (Ctrl+Enter)"]');
		await page.visible(`${response} [data-view="stream"]`);

		// While it runs, every look finds the page answering, more events counted and few drawn.
		let last = 0;
		while (!ended) {
			await new Promise((resolve) => setTimeout(resolve, 10_000));
			const now = await shown();
			t.diagnostic(`${now.count} events shown of ${sent} sent, ${now.rows} drawn`);
			assert.ok(now.count >= last, `the count went back from ${last} to ${now.count}`);
			assert.ok(now.rows < 100, `${now.rows} events drawn`);
			last = now.count;
		}
		await until('the stream to close', async () => (await shown()).state === '200', 60_000);
		const end = await shown();
		assert.equal(end.count, sent);
		assert.match(end.dropped ?? '', /^Dropped the first \d+ events \(2000 kept\)/);
		assert.ok(end.rows < 100, `${end.rows} events drawn`);
		// The raw text kept is the most recent 16 MiB, the limit when the send settings set none.
		const raw = await page.inPage('const s = e2e.runStore.current.stream; return { total: s.rawBytes, kept: s.rawBytes - s.droppedBytes };');
		const limit = 16 * 1024 * 1024;
		assert.ok(raw.total > limit && raw.kept <= limit && raw.kept > limit - 128 * 1024, JSON.stringify(raw));
		// The newest event is the one in view.
		assert.match(await page.textOf(`${response} [data-sse-event]:last-child`), new RegExp(`#${sent}\\b`));
		await page.shot('01-after-the-stream');

		// Its history row says the same, so that its recorded body is not taken for the whole stream.
		await app.session.execute(`window.dispatchEvent(new KeyboardEvent('keydown', { key: 'k', code: 'KeyK', ctrlKey: true, bubbles: true }));`);
		await page.typeInto('[role="dialog"] input', 'Show History');
		await until('the Show History entry', () =>
			app.session.execute(`const item = [...document.querySelectorAll('[role="dialog"] [data-command-item], [role="dialog"] [role="option"]')]
				.find((o) => o.textContent.trim() === 'Show History'); item?.click(); return !!item;`)
		);
		await until('the stream\'s run', async () => {
			await app.session.execute(`document.querySelector('button[title="Refresh history"]')?.click();`);
			return (await app.session.execute(`return document.querySelectorAll('[data-run]').length;`)) === 1;
		});
		const chip = await app.session.execute(`return document.querySelector('[data-run] [data-run-dropped]')?.title ?? null;`);
		assert.equal(chip, end.dropped);
		await app.session.execute(`document.querySelector('[data-run] button[title="Show details"]').click();`);
		assert.equal(await page.textOf('[data-run-details] [data-run-dropped-note]'), end.dropped);
		await page.shot('02-history-row');
	});
});
