// API providers in the real application against a loopback server that publishes an OpenAPI
// document: Discover finds it (its Authorization field sent with each probe), adding it lists its endpoints and writes its provider file beside
// a hand-made .yml one that stays as it is, a changed document shows its new endpoint after one
// poll, and an endpoint's docs and request open and send. Then its server becomes the active
// environment, its settings editor writes the provider file, its version history shows the
// endpoint that came and opens from the palette as well, and an edit of an endpoint's request is
// kept over a reopening.

import assert from 'node:assert/strict';
import { existsSync, mkdirSync, readdirSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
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
const specAuthorizations = [];

const operation = (operationId, summary) => ({
	get: { operationId, summary, parameters: [{ name: 'limit', in: 'query', schema: { type: 'integer' } }], responses: { 200: { description: 'ok', content: { 'application/json': { schema: { type: 'array', items: { type: 'object', properties: { id: { type: 'integer' } } } } } } } } }
});

function startApi() {
	const server = createServer((req, res) => {
		const url = new URL(req.url, 'http://x');
		if (url.pathname === '/openapi.json') {
			specAuthorizations.push(req.headers.authorization ?? null);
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
		await page.typeInto('#add-provider-authorization', '  Bearer e2e-discovery  ');
		await page.clickButton('[data-testid="add-provider"]', 'Find specs');
		await shows('the discovered spec', `${base}/openapi.json`, () => page.textOf('[data-testid="add-provider"]'));
		assert.match(await page.textOf('[data-testid="add-provider"] [aria-label="Found specs"]'), /Pet Store · 1\.2\.0/);
		assert.deepEqual(specAuthorizations, ['Bearer e2e-discovery']);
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
		// The request is named as its tab is.
		const tabTitle = await page.textOf('[role="tablist"] [role="tab"][aria-selected="true"]');
		assert.equal(await app.session.execute('return document.querySelector(\'input[aria-label="Request name"]\').value;'), tabTitle.trim());
		// The title the spec gives, not its operation id.
		assert.equal(tabTitle.trim(), 'List pets');
		await page.clickOn('button[title="Send (Ctrl+Enter)"]');
		await until('status 200', async () => (await page.textOf('[data-region="bottom"] [data-panel="response"] [data-status]')).trim() === '200');
		await page.shot('05-sent');
	} catch (error) {
		await page.shot('failure').catch(() => {});
		throw error;
	}
});

test('a server becomes the environment, settings and history show, and an endpoint edit stays', async () => {
	const folder = join(app.desktop.scratch, 'pets');
	const providerFile = join(folder, '.morvane', 'providers', 'Pet-Store.yaml');
	const authDir = join(folder, '.morvane', 'auth');
	mkdirSync(authDir, { recursive: true });
	writeFileSync(join(authDir, 'Gate.yaml'), 'name: Gate\nkind: oauth2\noauth:\n  grant: clientCredentials\n  tokenUrl: http://127.0.0.1:1/token\n  clientId: svc\nsenders:\n  - id: svc1\n    label: Service\n');
	const openSection = async () => {
		await page.openProject('e2e-providers', 'Pets', folder);
		await page.clickOn('button[aria-label="API providers"]');
		await shows('the provider', 'List orders', navigatorText);
	};
	const overview = '[data-testid="provider-overview"]';
	const openOverview = async () => {
		await page.clickOn(`[data-panel="navigator"] [data-provider="Pet Store"] button[title="${base}/openapi.json"]`);
		await page.visible(overview);
	};
	const form = '[data-view="request-form"]';
	const openEndpointForm = async () => {
		await page.openEndpointDocs(`GET ${base}/pets`);
		await page.clickButton('[data-testid="endpoint-docs"]', 'Open request');
		await page.visible(form);
		await page.clickButton(`${form} [role="tablist"]`, 'Headers');
	};
	try {
		await openSection();

		await openOverview();
		await page.clickButton(`${overview} [aria-label="Servers"]`, 'Use as environment');
		const envName = `Pet Store · 127.0.0.1:${api.address().port}`;
		await until('the server environment', async () => (await page.inPage('return e2e.environments.selection;'))?.name === envName);
		const envs = await page.inPage('return e2e.environments.envs.map((e) => ({ name: e.name, variables: e.variables }));');
		assert.deepEqual(envs, [{ name: envName, variables: { baseUrl: base } }]);

		await page.clickButton(overview, 'Settings');
		const field = (label) => `[data-testid="provider-settings"] [aria-label="${label}"]`;
		await page.choose(field('Poll interval'), '5 s');
		await page.choose(field('Group endpoints by'), 'Path');
		await page.choose(field('Default auth provider'), 'Gate');
		await page.choose(field('Default sender'), 'Service');
		await page.clickButton('[data-testid="provider-settings"]', 'Add rule');
		await page.choose(field('Rule auth'), 'No auth');
		await page.choose(field('Rule path'), '/admin/**');
		await page.choose(field('Route matcher'), 'edge');
		await page.choose(field('Timeout (ms)'), '4000');
		await page.choose(field('Follow redirects'), 'off');
		const written = [/pollMs: 5000/, /groupBy: path/, /provider: Gate/, /defaultSender: svc1/, /match: ["']?\/admin\/\*\*/, /none: true/, /matcher: edge/, /timeoutMs: 4000/, /followRedirects: false/];
		await until('the settings in the provider file', () => written.every((re) => re.test(readFileSync(providerFile, 'utf8'))));
		await page.shot('06-settings');

		await openOverview();
		await page.clickButton(overview, 'History');
		await until('the second version', async () => /Version 2.*2 endpoints.*\+1 added.*−0 removed.*current/s.test(await page.textOf('[data-testid="spec-history"] [data-version="2"]')));
		await page.clickOn('[data-testid="spec-history"] [data-version="2"] button');
		await shows('the endpoint that came', 'List orders', () => page.textOf('[data-testid="spec-history"] [data-version="2"]'));
		assert.match(await page.textOf('[data-testid="spec-history"] [data-version="1"]'), /1 endpoint\b.*first recorded/s);
		await page.shot('07-history');

		const id = /^id: (.+)$/m.exec(readFileSync(providerFile, 'utf8'))[1].trim();
		const overlayFile = join(folder, '.morvane', 'overlays', `${id}.yaml`);
		await openEndpointForm();
		await page.typeInto(`${form} input[placeholder="Add header"]`, 'X-Trace');
		await until('the overlay file', () => existsSync(overlayFile) && readFileSync(overlayFile, 'utf8').includes('X-Trace'));
		await page.visible('[data-testid="endpoint-edited"]');
		await page.shot('08-edited');

		// A reopened project resolves the spec afresh: the edit comes back over the generated request.
		await openSection();
		await openEndpointForm();
		await page.visible('[data-testid="endpoint-edited"]');
		const headers = await page.inPage(`return [...document.querySelectorAll('${form} input[aria-label="Header"]')].map((i) => i.value);`);
		assert.ok(headers.includes('X-Trace'), `headers shown: ${headers.join(', ')}`);
		await page.shot('09-edit-kept');

		// The palette offers the version history and Spec Wrapped only while the project has one
		// provider, and the API Graph and Auth Map while it has any.
		const paletteItems = async (query) => {
			await app.session.execute(`window.dispatchEvent(new KeyboardEvent('keydown', { key: 'k', code: 'KeyK', ctrlKey: true, bubbles: true }));`);
			await page.typeInto('[role="dialog"] input', query, { clear: true });
			await until('the palette entries', async () => (await page.textOf('[role="dialog"]')).includes('Show History'));
			return page.inPage(`return [...document.querySelectorAll('[role="dialog"] [data-command-item]')].map((o) => o.textContent.trim());`);
		};
		const withTwo = await paletteItems('Show');
		assert.ok(!withTwo.includes('Show Version History'));
		assert.ok(withTwo.includes('Show API Graph') && withTwo.includes('Show Auth Map'), withTwo.join(', '));
		await app.session.execute(`window.dispatchEvent(new KeyboardEvent('keydown', { key: 'k', code: 'KeyK', ctrlKey: true, bubbles: true }));`);
		rmSync(join(folder, '.morvane', 'providers', 'legacy.yml'));
		await openSection();
		let items = [];
		await until('the version history entry', async () => {
			items = await paletteItems('Show');
			if (items.includes('Show Version History')) return true;
			await app.session.execute(`window.dispatchEvent(new KeyboardEvent('keydown', { key: 'k', code: 'KeyK', ctrlKey: true, bubbles: true }));`);
			return false;
		});
		assert.ok(items.includes('Show API Graph'));
		await page.inPage(`[...document.querySelectorAll('[role="dialog"] [data-command-item]')].find((o) => o.textContent.trim() === 'Show Version History').click();`);
		await page.visible('[data-testid="spec-history"] [data-version="2"]');
	} catch (error) {
		await page.shot('failure-2').catch(() => {});
		throw error;
	}
});
