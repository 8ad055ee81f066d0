// A parameter typed in the Params section of a GraphQL or an MCP request reaches the server on
// the request's address, as it does for HTTP; Ctrl+Enter sends from inside the query editor.

import assert from 'node:assert/strict';
import { createServer } from 'node:http';
import { mkdirSync } from 'node:fs';
import { join } from 'node:path';
import { after, before, test } from 'node:test';
import { until } from './support/webdriver.mjs';
import { openAppWindow } from './support/window.mjs';

let app;
let page;
let server;
const seen = [];

before(async () => {
	// Every POST is kept by its path and answered with an empty GraphQL result.
	server = createServer((req, res) => {
		seen.push(req.url);
		req.resume();
		req.on('end', () => res.writeHead(200, { 'content-type': 'application/json' }).end('{"data":{"ok":true}}'));
	});
	await new Promise((done) => server.listen(0, '127.0.0.1', done));
	app = await openAppWindow('query-on-url', 'query');
	page = app.page;
	const folder = join(app.desktop.scratch, 'query');
	mkdirSync(folder, { recursive: true });
	await page.openProject('e2e-query', 'Query', folder);
	await page.inPage('e2e.settings.update({ warnUnresolvedVars: false });');
});

after(async () => {
	await app?.close();
	server?.close();
});

const setProtocol = (value) =>
	app.session.execute(`const s = document.querySelector('select[aria-label="Protocol"]'); s.value = arguments[0]; s.dispatchEvent(new Event('change', { bubbles: true })); return true;`, [value]);

test('the Params section of a GraphQL and an MCP request goes with the URL', async () => {
	await page.withFailureShot(async () => {
		const base = `http://127.0.0.1:${server.address().port}`;
		for (const [protocol, path] of [['graphql', '/api/graph'], ['mcp', '/mcp']]) {
			await page.clickOn('button[aria-label="New request"]');
			await setProtocol(protocol);
			await page.typeInto('input[aria-label="URL"]', `${base}${path}`, { clear: true });
			if (protocol === 'mcp') {
				await app.session.execute(`[...document.querySelectorAll('[data-region="editor"] label')].find((l) => l.textContent.trim() === 'Tool').querySelector('input').setAttribute('data-e2e-tool', ''); return true;`);
				await page.typeInto('input[data-e2e-tool]', 'echo');
			}
			await page.clickButton('[aria-label="Request sections"]', 'Params');
			await page.typeInto('[data-region="editor"] input[aria-label="Name"]', 'x');
			await page.typeInto('[data-region="editor"] input[aria-label="Value"]', 'a b');
			if (protocol === 'graphql') await page.shot('01-graphql-params');
			const before = seen.length;
			if (protocol === 'graphql') {
				// Ctrl+Enter sends from inside the query editor too, which would take it for a new line.
				await page.typeInEditor('[data-editor="graphql-query"]', '{ ok }');
				await app.session.command('POST', '/actions', {
					actions: [{ type: 'key', id: 'keyboard', actions: [{ type: 'keyDown', value: '\uE009' }, { type: 'keyDown', value: '\uE007' }, { type: 'keyUp', value: '\uE007' }, { type: 'keyUp', value: '\uE009' }] }]
				});
			} else await page.clickOn('button[title="Send (Ctrl+Enter)"]');
			await until(`the ${protocol} call at the server`, () => seen.length > before);
			assert.equal(seen[before], `${path}?x=a%20b`, protocol);
		}
	});
});

test("the Params table and the URL's query stay in step, whichever is edited", async () => {
	await page.withFailureShot(async () => {
		const base = `http://127.0.0.1:${server.address().port}/items`;
		const rows = () =>
			app.session.execute(`return [...document.querySelectorAll('[data-region="editor"] input[aria-label="Name"]')]
				.map((n) => [n.value, n.closest('tr').querySelector('input[data-kv-value]').value]).filter(([n]) => n !== '');`);
		const url = () => app.session.execute(`return document.querySelector('input[aria-label="URL"]').value;`);
		await page.clickOn('button[aria-label="New request"]');
		await setProtocol('http');
		await page.typeInto('input[aria-label="URL"]', `${base}?x=1&y=two%20words`, { clear: true });
		await page.clickButton('[aria-label="Request sections"]', 'Params');
		await until('the URL query in the table', async () => JSON.stringify(await rows()) === JSON.stringify([['x', '1'], ['y', 'two words']]));

		// A value typed in the table goes into the URL; the pair left alone keeps its text.
		await app.session.execute(`document.querySelectorAll('[data-region="editor"] input[data-kv-value]')[0].setAttribute('data-e2e-first', '');`);
		await page.typeInto('input[data-e2e-first]', '9');
		await until('the URL to follow the table', async () => (await url()) === `${base}?x=19&y=two%20words`);

		// Typed in the URL, a new pair shows in the table.
		await page.typeInto('input[aria-label="URL"]', '&z=');
		await until('the table to follow the URL', async () => JSON.stringify(await rows()) === JSON.stringify([['x', '19'], ['y', 'two words'], ['z', '']]));
		await page.shot('02-params-in-step');
	});
});
