// API providers in the real application against a loopback server that publishes an OpenAPI
// document: Discover finds it, adding it lists its endpoints and writes its provider file beside
// a hand-made .yml one that stays as it is, a changed document shows its new endpoint after one
// poll, and an endpoint's docs and request open and send.

import assert from 'node:assert/strict';
import { existsSync, mkdirSync, readdirSync, readFileSync, writeFileSync } from 'node:fs';
import { createServer } from 'node:http';
import { join } from 'node:path';
import { after, before, test } from 'node:test';
import { until } from './support/webdriver.mjs';
import { openAppWindow } from './support/window.mjs';

let paths;
let app;
let page;
let api;
let base;

const operation = (operationId, summary) => ({
	get: { operationId, summary, parameters: [{ name: 'limit', in: 'query', schema: { type: 'integer' } }], responses: { 200: { description: 'ok', content: { 'application/json': { schema: { type: 'array', items: { type: 'object', properties: { id: { type: 'integer' } } } } } } } } }
});

function startApi() {
	const server = createServer((req, res) => {
		const url = new URL(req.url, 'http://x');
		if (url.pathname === '/openapi.json') {
			res.writeHead(200, { 'content-type': 'application/json' });
			return res.end(JSON.stringify({ openapi: '3.0.3', info: { title: 'Pet Store', version: '1.2.0' }, servers: [{ url: base }], paths }));
		}
		if (url.pathname === '/pets' || url.pathname === '/orders') {
			res.writeHead(200, { 'content-type': 'application/json' });
			return res.end(JSON.stringify([{ id: 7 }]));
		}
		res.writeHead(404).end();
	});
	return new Promise((done) => server.listen(0, '127.0.0.1', () => done(server)));
}

before(async () => {
	paths = { '/pets': operation('listPets', 'List pets') };
	api = await startApi();
	base = `http://127.0.0.1:${api.address().port}`;
	app = await openAppWindow('providers', 'providers');
	page = app.page;
});

after(async () => {
	await app?.close();
	api?.closeAllConnections();
	api?.close();
});

const navigatorText = () => page.textOf('[data-panel="navigator"]');
const editorText = () => page.textOf('[data-region="editor"]');
const shows = (what, text, read) => until(what, async () => (await read()).includes(text));

test('a discovered spec is added, listed, polled, browsed and sent', async () => {
	const folder = join(app.desktop.scratch, 'pets');
	const providersDir = join(folder, '.morvane', 'providers');
	mkdirSync(providersDir, { recursive: true });
	// Made by hand, named unlike its stem, pointing nowhere: it must come back as it was written.
	writeFileSync(join(providersDir, 'legacy.yml'), `id: legacy\nname: Legacy API\nurl: ${base}/gone.json\n`);
	await page.openProject('e2e-providers', 'Pets', folder);
	try {
		await page.inPage('e2e.settings.update({ specPollMs: 2000, warnUnresolvedVars: false, confirmDestructive: false });');
		await page.clickOn('button[aria-label="API providers"]');
		await shows('the hand-made provider', 'Legacy API', navigatorText);

		await page.clickOn('[data-panel="navigator"] button[aria-label="Add OpenAPI URL…"]');
		await page.clickButton('[data-testid="add-provider"]', 'Discover');
		await page.typeInto('#add-provider-base', base);
		await page.clickButton('[data-testid="add-provider"]', 'Find specs');
		await shows('the discovered spec', `${base}/openapi.json`, () => page.textOf('[data-testid="add-provider"]'));
		assert.match(await page.textOf('[data-testid="add-provider"] [aria-label="Found specs"]'), /Pet Store\s*1\.2\.0/);
		await page.shot('01-discovered');
		await page.clickButton('[data-testid="add-provider"] [aria-label="Found specs"]', 'Add');

		await shows('the first endpoint', 'List pets', navigatorText);
		await until('the provider online', async () => (await navigatorText()).includes('online'));
		await until('the provider file', () => existsSync(join(providersDir, 'Pet-Store.yaml')));
		const file = readFileSync(join(providersDir, 'Pet-Store.yaml'), 'utf8');
		assert.match(file, /name: Pet Store/);
		assert.match(file, new RegExp(`url: ${base}/openapi\\.json`));
		assert.deepEqual(readdirSync(providersDir).sort(), ['Pet-Store.yaml', 'legacy.yml']);
		assert.match(readFileSync(join(providersDir, 'legacy.yml'), 'utf8'), /name: Legacy API/);
		await page.shot('02-added');

		paths['/orders'] = operation('listOrders', 'List orders');
		await shows('the new endpoint after a poll', 'List orders', navigatorText);
		await page.shot('03-polled');

		// A poll may re-render the list under the click; clicking again opens the same tab.
		await until('the endpoint docs', async () => {
			if ((await editorText()).includes('Parameters')) return true;
			await page.clickOn(`[data-panel="navigator"] button[data-endpoint="GET ${base}/pets"]`);
			return false;
		});
		assert.match(await page.textOf('[data-testid="endpoint-docs"]'), /limit\s*query\s*integer/);
		await page.shot('04-docs');
		await page.clickButton('[data-testid="endpoint-docs"]', 'Open request');
		await page.clickOn('button[title="Send (Ctrl+Enter)"]');
		await until('status 200', async () => (await page.textOf('[data-region="bottom"] [data-panel="response"] [data-status]')).trim() === '200');
		await page.shot('05-sent');
	} catch (error) {
		await page.shot('failure').catch(() => {});
		throw error;
	}
});
