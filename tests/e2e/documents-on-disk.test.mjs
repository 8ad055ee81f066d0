// A chain file put into the project's chains folder while the window was elsewhere is listed
// when the window gains the focus again, without reopening the project.

import assert from 'node:assert/strict';
import { mkdirSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { after, before, test } from 'node:test';
import { until } from './support/webdriver.mjs';
import { openAppWindow } from './support/window.mjs';

let app;
let page;
let folder;

before(async () => {
	app = await openAppWindow('documents-on-disk', 'disk');
	page = app.page;
	folder = join(app.desktop.scratch, 'disk');
	mkdirSync(join(folder, '.morvane', 'chains'), { recursive: true });
	await page.openProject('e2e-disk', 'Disk', folder);
});

after(() => app?.close());

const chainNames = () => app.session.execute(`return document.querySelector('[data-panel="navigator"]')?.textContent ?? '';`);

test('a chain file added on disk is listed once the window has the focus again', async () => {
	await page.withFailureShot(async () => {
		await page.clickOn('button[aria-label="Chains"]');
		assert.doesNotMatch(await chainNames(), /Dropped in/);
		writeFileSync(
			join(folder, '.morvane', 'chains', 'dropped.yaml'),
			['formatVersion: 3', 'name: Dropped in', 'nodes:', '  - id: wait', '    type: delay', '    position: {x: 0, y: 0}', '    config: {ms: "1"}', 'edges: []', ''].join('\n')
		);
		// The window loses the focus to another program and gets it back.
		await app.session.execute('window.dispatchEvent(new Event("blur")); window.dispatchEvent(new Event("focus")); return true;');
		await until('the new chain listed', async () => /Dropped in/.test(await chainNames()));
		await page.shot('01-chain-listed');
	});
});
