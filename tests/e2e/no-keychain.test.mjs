// On a desktop with no keychain (no Secret Service on the bus, as every window test runs): a
// browser's "Copy as cURL" line pasted into the import panel keeps its cookie as a project secret
// in the encrypted file, says so once, writes no cookie into the project, and the saved request
// then sends it; Settings shows the encrypted file as the store in use.

import assert from 'node:assert/strict';
import { createServer } from 'node:http';
import { mkdirSync, readdirSync, readFileSync, statSync } from 'node:fs';
import { join } from 'node:path';
import { after, before, test } from 'node:test';
import { until } from './support/webdriver.mjs';
import { openAppWindow } from './support/window.mjs';

const COOKIE = 'sid=9f86d081884c7d659a2feaa0c55ad015; theme=dark';
let app;
let page;
let server;
const cookies = [];

before(async () => {
	server = createServer((req, res) => {
		cookies.push(req.headers.cookie ?? null);
		res.writeHead(200, { 'content-type': 'application/json' }).end('{"ok":true}');
	});
	await new Promise((done) => server.listen(0, '127.0.0.1', done));
	app = await openAppWindow('no-keychain', 'no-keychain');
	page = app.page;
});

after(async () => {
	await app?.close();
	server?.close();
});

// Every file under the folder, with its text.
function filesUnder(folder) {
	return readdirSync(folder, { recursive: true })
		.map((name) => join(folder, String(name)))
		.filter((path) => statSync(path).isFile())
		.map((path) => [path, readFileSync(path, 'utf8')]);
}

test('a pasted browser curl line keeps its cookie in the encrypted file, sends it, and Settings shows the file in use', async () => {
	const folder = join(app.desktop.scratch, 'project');
	mkdirSync(folder, { recursive: true });
	await page.openProject('e2e-no-keychain', 'No keychain', folder);
	const url = `http://127.0.0.1:${server.address().port}/me`;
	await page.withFailureShot(async () => {
		await page.clickOn('button[aria-label="Independent requests"]');
		await page.clickOn('[data-panel="navigator"] button[aria-label="Import requests…"]');
		// The keyboard's Enter (\uE007) breaks the lines: a plain \n is not typed, and would leave `\ ` words.
		await page.typeInto('[data-testid="import-panel"] textarea', `curl '${url}' \\\uE007  -H 'accept: application/json' \\\uE007  -b '${COOKIE}' \\\uE007  --compressed`);
		await page.clickButton('[data-testid="import-panel"]', 'Import curl');
		await until('the status sentence', async () => (await page.textOf('[data-testid="import-panel"] [role="status"]')).includes('Imported 1 request from curl into requests.yaml.'));
		const panel = await page.textOf('[data-testid="import-panel"]');
		assert.equal(panel.split('the credentials were kept in the encrypted file').length - 1, 1, panel);
		assert.doesNotMatch(panel, /Couldn't keep/);
		await page.shot('01-imported');
		for (const [path, text] of filesUnder(folder)) assert.ok(!text.includes('9f86d081884c7d659a2feaa0c55ad015'), `${path} holds the cookie`);

		await page.inPage('e2e.importDialog.open = false; return true;');
		const clickNamed = (name) =>
			app.session.execute(`const b = [...document.querySelectorAll('[data-panel="navigator"] button')].find((b) => b.textContent.trim().endsWith(arguments[0])); b?.click(); return !!b;`, [name]);
		await until('the imported request in the navigator', () => clickNamed('GET /me'));
		await until('the request tab', async () =>
			(await app.session.execute(`return document.querySelector('[role="tab"][aria-selected="true"]')?.textContent.trim();`)) === 'GET /me'
		);
		await page.clickOn('button[title="Send (Ctrl+Enter)"]');
		await until('the send at the server', () => cookies.length > 0);
		assert.equal(cookies[0], COOKIE);
		await page.shot('02-sent');

		await page.inPage(`e2e.tabs.openView('settings', 'Settings'); return true;`);
		await page.clickOn('[data-view="settings"] [data-section="security"]');
		const row = await until('the store in use', async () => {
			const text = await page.textOf('[data-setting="secretStore"]');
			return text.includes('In use: the encrypted file') && text;
		});
		assert.match(row, /No keychain answers on this desktop/);
		// The choice shows the store in use, not the one no keychain answers for.
		assert.equal(await app.session.execute(`return document.querySelector('[data-setting="secretStore"] [role="radio"][aria-checked="true"]')?.textContent.trim();`), 'Encrypted file');
		await page.shot('03-settings');
	});
});
