// A token pasted into inline bearer auth's "Secret name": the form offers to store it as a new
// secret, never shows it back in its own words, points to Environments → Secrets, and the send
// then carries the token under the name it was stored as.

import assert from 'node:assert/strict';
import { createServer } from 'node:http';
import { mkdirSync } from 'node:fs';
import { join } from 'node:path';
import { after, before, test } from 'node:test';
import { until } from './support/webdriver.mjs';
import { openAppWindow } from './support/window.mjs';

const TOKEN = 'eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiJlMmUifQ.c2lnbmF0dXJl';
let app;
let page;
let server;
const seen = [];

before(async () => {
	server = createServer((req, res) => {
		seen.push(req.headers.authorization ?? null);
		res.writeHead(200, { 'content-type': 'application/json' }).end('{}');
	});
	await new Promise((done) => server.listen(0, '127.0.0.1', done));
	app = await openAppWindow('inline-secret', 'inline');
	page = app.page;
	const folder = join(app.desktop.scratch, 'inline');
	mkdirSync(folder, { recursive: true });
	await page.openProject('e2e-inline', 'Inline', folder);
});

after(async () => {
	await app?.close();
	server?.close();
});

test('a token pasted as a secret\'s name is offered to be stored as a new secret, and the send carries it', async () => {
	await page.withFailureShot(async () => {
		await page.clickOn('button[aria-label="New request"]');
		await page.typeInto('input[aria-label="URL"]', `http://127.0.0.1:${server.address().port}/me`, { clear: true });
		await page.clickButton('[aria-label="Request sections"]', 'Auth');
		await app.session.execute(`[...document.querySelectorAll('[aria-label="Auth"] label')].find((l) => l.textContent.trim() === 'Inline credentials').querySelector('input').click(); return true;`);
		await page.typeInto('input[placeholder="API_TOKEN"]', TOKEN);

		const offer = await until('the offer', () => app.session.execute(`return document.querySelector('[data-secret-offer]')?.textContent ?? null;`));
		assert.match(offer, /looks like the credential itself/);
		assert.match(offer, /Environments → Secrets/);
		assert.ok(!offer.includes(TOKEN), 'the offer does not repeat the token');
		await page.shot('01-offer');

		await page.typeInto('input[aria-label="New secret name"]', 'E2E_TOKEN', { clear: true });
		await page.clickButton('[data-secret-offer]', 'Store as secret');
		await until('the field to hold the name', () => app.session.execute(`return document.querySelector('input[placeholder="API_TOKEN"]').value === 'E2E_TOKEN';`));
		assert.equal(await app.session.execute('return !!document.querySelector("[data-secret-offer]");'), false);

		await page.clickOn('button[title="Send (Ctrl+Enter)"]');
		await until('the send at the server', () => seen.length > 0);
		assert.equal(seen[0], `Bearer ${TOKEN}`);
		assert.equal(await app.session.execute('return document.body.innerText.includes(arguments[0]);', [TOKEN]), false);
		await page.shot('02-stored-and-sent');
	});
});
