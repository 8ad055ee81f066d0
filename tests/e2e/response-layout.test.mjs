// The response region at the window sizes a laptop gives: the reply's body keeps at least half of
// the region, with the status, the sections and the body's own tools folded above it, and the tab
// strip's New request button stays in view in a narrow window.

import assert from 'node:assert/strict';
import { mkdirSync } from 'node:fs';
import { createServer } from 'node:http';
import { join } from 'node:path';
import { after, before, test } from 'node:test';
import { until } from './support/webdriver.mjs';
import { openAppWindow } from './support/window.mjs';

let app;
let api;

before(async () => {
	api = createServer((req, res) => {
		res.writeHead(200, { 'content-type': 'application/json', 'x-request-id': 'r-1', 'cache-control': 'no-store' });
		res.end(JSON.stringify(Array.from({ length: 40 }, (_, id) => ({ id, name: `item ${id}` }))));
	});
	await new Promise((done) => api.listen(0, '127.0.0.1', done));
	app = await openAppWindow('response-layout', 'layout');
	const folder = join(app.desktop.scratch, 'layout');
	mkdirSync(folder, { recursive: true });
	await app.page.openProject('e2e-layout', 'Layout', folder);
});

after(async () => {
	await app?.close();
	api?.closeAllConnections();
	api?.close();
});

const measure = () =>
	app.session.execute(`
		const region = document.querySelector('[data-region="bottom"]').getBoundingClientRect();
		// The body's own rows: its view less the view's row of tools.
		const view = document.querySelector('[data-region="bottom"] [data-bodyview]');
		const body = { height: view.getBoundingClientRect().height - view.firstElementChild.getBoundingClientRect().height };
		const plus = document.querySelector('[data-region="tab-strip"] button[aria-label="New request"]').getBoundingClientRect();
		const strip = document.querySelector('[data-region="tab-strip"]').getBoundingClientRect();
		return { region: region.height, body: body.height, plus: [plus.left, plus.right], strip: [strip.left, strip.right], width: innerWidth };`);

test('the body keeps half the response region, and New request stays in view, at 1280 × 800 and 940 × 640', async () => {
	const { page, session } = app;
	await page.withFailureShot(async () => {
		await page.clickOn('button[aria-label="New request"]');
		await page.typeInto('input[aria-label="URL"]', `http://127.0.0.1:${api.address().port}/items`, { clear: true });
		await page.clickOn('button[title="Send (Ctrl+Enter)"]');
		await until('the reply', async () => (await page.textOf('[data-region="bottom"] [data-panel="response"] [data-status]')).trim() === '200');
		// A few more tabs, as a working session has.
		for (let i = 0; i < 4; i++) await page.clickOn('[data-region="tab-strip"] button[aria-label="New request"]');
		await page.clickOn('[data-region="tab-strip"] [role="tab"]');
		for (const [width, height] of [[1280, 800], [940, 640]]) {
			await session.command('POST', '/window/rect', { width, height });
			const seen = await until(`the layout at ${width} × ${height}`, async () => {
				const m = await measure();
				return m.width === width && m;
			});
			await page.shot(`${width}x${height}`);
			assert.ok(seen.body >= seen.region / 2, `the body is ${seen.body} px of a ${seen.region} px region at ${width} × ${height}`);
			assert.ok(seen.plus[0] >= seen.strip[0] && seen.plus[1] <= seen.strip[1] && seen.plus[1] <= width, `New request at ${seen.plus} in a strip at ${seen.strip}`);
		}
	});
});
