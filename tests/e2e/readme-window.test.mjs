// The main window as the README shows it: a project with an API provider read from a loopback
// server, one of its endpoints sent, and the reply in the response panel. The screenshot lands
// in build/e2e-artifacts/readme/; scripts/readme-screenshot copies it beside the README.

import { mkdirSync } from 'node:fs';
import { createServer } from 'node:http';
import { join } from 'node:path';
import { after, before, test } from 'node:test';
import { until } from './support/webdriver.mjs';
import { openAppWindow } from './support/window.mjs';

let app;
let api;
let base;

const listBooks = {
	get: {
		operationId: 'listBooks',
		summary: 'List books',
		tags: ['books'],
		parameters: [{ name: 'limit', in: 'query', schema: { type: 'integer' } }],
		responses: { 200: { description: 'The books', content: { 'application/json': { schema: { type: 'array', items: { type: 'object' } } } } } }
	},
	post: { operationId: 'addBook', summary: 'Add a book', tags: ['books'], responses: { 201: { description: 'Added' } } }
};
const oneBook = { get: { operationId: 'getBook', summary: 'Get a book', tags: ['books'], parameters: [{ name: 'id', in: 'path', required: true, schema: { type: 'integer' } }], responses: { 200: { description: 'The book' } } } };
const books = [
	{ id: 1, title: 'The Left Hand of Darkness', author: 'Ursula K. Le Guin', year: 1969 },
	{ id: 2, title: 'Kindred', author: 'Octavia E. Butler', year: 1979 },
	{ id: 3, title: 'Solaris', author: 'Stanisław Lem', year: 1961 }
];

before(async () => {
	api = createServer((req, res) => {
		const path = new URL(req.url, 'http://x').pathname;
		res.setHeader('content-type', 'application/json');
		if (path === '/openapi.json') {
			return res.end(JSON.stringify({ openapi: '3.0.3', info: { title: 'Bookshop', version: '1.0.0' }, servers: [{ url: base }], paths: { '/books': listBooks, '/books/{id}': oneBook } }));
		}
		if (path === '/books') return res.end(JSON.stringify(books));
		res.writeHead(404).end('{}');
	});
	await new Promise((done) => api.listen(0, '127.0.0.1', done));
	base = `http://127.0.0.1:${api.address().port}`;
	app = await openAppWindow('readme', 'readme');
});

after(async () => {
	await app?.close();
	api?.closeAllConnections();
	api?.close();
});

test('the main window with a provider, an endpoint sent and its reply', async () => {
	const { page } = app;
	const folder = join(app.desktop.scratch, 'bookshop');
	mkdirSync(folder, { recursive: true });
	await page.openProject('e2e-readme', 'Bookshop', folder);
	await page.withFailureShot(async () => {
		await page.inPage('e2e.settings.update({ warnUnresolvedVars: false });');
		await page.clickOn('button[aria-label="API providers"]');
		await page.clickOn('[data-panel="navigator"] button[aria-label="Add OpenAPI URL…"]');
		await page.typeInto('#add-provider-location', `${base}/openapi.json`);
		await page.typeInto('#add-provider-name', 'Bookshop');
		await page.clickButton('[data-testid="add-provider"]', 'Add provider');
		await until('the endpoints', async () => (await page.textOf('[data-panel="navigator"]')).includes('List books'));
		await page.openEndpointDocs(`GET ${base}/books`);
		await page.clickButton('[data-testid="endpoint-docs"]', 'Open request');
		await page.clickOn('button[title="Send (Ctrl+Enter)"]');
		await until('the reply', async () => (await page.textOf('[data-region="bottom"] [data-panel="response"] [data-status]')).trim() === '200');
		await until('the reply body', async () => (await page.textOf('[data-region="bottom"] [data-panel="response"]')).includes('Kindred'));
		await page.shot('main-window');
	});
});
