// Imports in the real application: a curl command pasted into the import panel (opened from the
// Independent requests header) lands in requests.yaml with its shell variable as {{TOKEN}}, and
// the panel offers to add that variable to the active environment.

import assert from 'node:assert/strict';
import { existsSync, mkdirSync, readFileSync } from 'node:fs';
import { join } from 'node:path';
import { after, before, test } from 'node:test';
import { until } from './support/webdriver.mjs';
import { openAppWindow } from './support/window.mjs';

let app;
let page;

before(async () => {
	app = await openAppWindow('imports', 'imports');
	page = app.page;
});

after(async () => {
	await app?.close();
});

test('a pasted curl command is imported into requests.yaml with our variable references', async () => {
	const folder = join(app.desktop.scratch, 'imports');
	mkdirSync(folder, { recursive: true });
	await page.openProject('e2e-imports', 'Imports', folder);
	await page.withFailureShot(async () => {
		await page.clickOn('button[aria-label="Independent requests"]');
		await page.clickOn('[data-panel="navigator"] button[aria-label="Import requests…"]');
		await page.typeInto('[data-testid="import-panel"] textarea', "curl -X POST 'https://api.test/items?x=1' -H \"Authorization: Bearer $TOKEN\" -d '{\"a\":1}'");
		await page.clickButton('[data-testid="import-panel"]', 'Import curl');
		await until('the status sentence', async () => (await page.textOf('[data-testid="import-panel"] [role="status"]')).includes('Imported 1 request from curl.'));
		assert.match(await page.textOf('[data-testid="import-panel"]'), /The active environment has no \{\{TOKEN\}\}/);
		await page.shot('curl-imported');
		const file = [join(folder, 'requests.yaml'), join(folder, '.morvane', 'requests.yaml')].find((f) => existsSync(f));
		assert.ok(file, 'requests.yaml was written');
		const saved = readFileSync(file, 'utf8');
		assert.match(saved, /Bearer \{\{TOKEN\}\}/);
		assert.match(saved, /url: https:\/\/api\.test\/items/);
		assert.match(saved, /method: POST/);
	});
});
