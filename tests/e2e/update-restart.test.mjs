// A restart for an update ends every window: each main window asks about its own unsaved tabs,
// there, and the restart waits for every answer.

import assert from 'node:assert/strict';
import { mkdirSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { after, before, test } from 'node:test';
import { until } from './support/webdriver.mjs';
import { openAppWindow, openSecondWindow } from './support/window.mjs';

let app;
let page;
let folder;

before(async () => {
	app = await openAppWindow('update-restart', 'restart');
	page = app.page;
	folder = join(app.desktop.scratch, 'restart');
	mkdirSync(folder, { recursive: true });
	writeFileSync(
		join(folder, 'requests.yaml'),
		['formatVersion: 2', 'name: Shop', 'requests:', '  - name: List', '    method: GET', '    url: http://127.0.0.1:9/list', ''].join('\n')
	);
	await page.openProject('e2e-restart', 'Restart', folder);
});

after(() => app?.close());

test("a restart asks the other window about its unsaved tab and stays when that window keeps it", async () => {
	const { session } = app;
	await page.withFailureShot(async () => {
		const first = await session.windowHandle();
		const second = await openSecondWindow(session, page, 'Restart');
		const file = join(folder, 'requests.yaml');
		await page.inPage(`const c = await e2e.invoke('read_collection', { path: args[0] }); e2e.tabs.openCollectionRequest(args[0], 0, c.requests[0]);`, [file]);
		await page.typeInto('input[aria-label="URL"]', 'http://127.0.0.1:9/edited', { clear: true });
		await until('the tab unsaved', () => page.inPage('return e2e.tabs.unsaved.length === 1;'));
		// Cancel, then leave without saving.
		await page.answerChoices([2, 1]);

		await session.switchToWindow(first);
		assert.equal(await page.inPage('return e2e.tabs.unsaved.length;'), 0);
		assert.equal(await page.inPage('return await e2e.updater.settle();'), false);
		assert.equal(await page.inPage('return await e2e.updater.settle();'), true);

		await session.switchToWindow(second);
		assert.deepEqual(await page.questions(), ['"List" isn\'t saved. Restart without saving?', '"List" isn\'t saved. Restart without saving?']);
		await session.switchToWindow(first);
	});
});
