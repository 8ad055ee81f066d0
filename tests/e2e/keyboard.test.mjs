// The keyboard alone: Ctrl+O opens a folder from the projects screen, where a newcomer starts.

import assert from 'node:assert/strict';
import { mkdirSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { after, before, test } from 'node:test';
import { KEYS } from './support/page.mjs';
import { until } from './support/webdriver.mjs';
import { openAppWindow } from './support/window.mjs';

let app;
let folder;

before(async () => {
	app = await openAppWindow('keyboard', 'keys');
	folder = join(app.desktop.scratch, 'first');
	mkdirSync(folder, { recursive: true });
	writeFileSync(join(folder, 'api.yaml'), ['formatVersion: 2', 'name: Api', 'requests:', '  - name: Ping', '    method: GET', '    url: http://127.0.0.1:9/ping', ''].join('\n'));
});

after(() => app?.close());

const projectName = () => app.session.execute(`return document.querySelector('button[title="Project menu"]')?.textContent.trim() ?? null;`);

test('Ctrl+O on the projects screen opens a folder as a project', async () => {
	const { page } = app;
	await page.withFailureShot(async () => {
		await until('the projects screen', async () => (await page.textOf('[data-mode="main"]')).includes('Open folder'));
		assert.equal(await projectName(), null);
		await page.shot('01-projects-screen');
		await app.openFolder(folder, () => page.press(KEYS.ctrl, 'o'));
		await until('the project to open', async () => (await projectName()) === 'first');
	});
});
