// The page's pieces that stand on API providers, in the real application against a loopback
// server that publishes an OpenAPI document and hands out a token: an endpoint sent with its
// provider's auth, a chain extraction the documented response lacks flagged, the API Graph, Auth
// Map and Spec Wrapped shown, a prerequisite chain planned, the provider status refreshed, endpoint search in the palette, and
// another project leaving nothing of the first in any of them.

import assert from 'node:assert/strict';
import { existsSync, mkdirSync, readFileSync, writeFileSync } from 'node:fs';
import { createServer } from 'node:http';
import { join } from 'node:path';
import { after, before, test } from 'node:test';
import { until } from './support/webdriver.mjs';
import { openAppWindow } from './support/window.mjs';

let app;
let page;
let api;
let base;
let specFetches = 0;
const authorizations = [];

const json = (schema) => ({ content: { 'application/json': { schema } } });
const spec = () => ({
	openapi: '3.0.3',
	info: { title: 'Zoo', version: '1.0.0' },
	servers: [{ url: base }],
	paths: {
		'/pets': {
			get: { operationId: 'listPets', summary: 'List pets', tags: ['pets'], responses: { 200: { description: 'ok', ...json({ type: 'array', items: { $ref: '#/components/schemas/Pet' } }) } } },
			post: { operationId: 'createPet', summary: 'Create pet', tags: ['pets'], requestBody: json({ $ref: '#/components/schemas/Pet' }), responses: { 201: { description: 'made' } } }
		},
		'/pets/{id}': {
			get: {
				operationId: 'getPet',
				summary: 'Get pet',
				tags: ['pets'],
				parameters: [{ name: 'id', in: 'path', required: true, schema: { type: 'integer' } }],
				responses: { 200: { description: 'ok', ...json({ $ref: '#/components/schemas/Pet' }) } }
			}
		},
		'/keepers': { get: { operationId: 'listKeepers', summary: 'List keepers', tags: ['staff'], responses: { 200: { description: 'ok', ...json({ $ref: '#/components/schemas/Keeper' }) } } } }
	},
	components: {
		schemas: {
			Pet: { type: 'object', properties: { id: { type: 'integer' }, name: { type: 'string' }, keeper: { $ref: '#/components/schemas/Keeper' } } },
			Keeper: { type: 'object', properties: { name: { type: 'string' }, pets: { type: 'array', items: { $ref: '#/components/schemas/Pet' } } } }
		}
	}
});

function startApi() {
	const server = createServer((req, res) => {
		const url = new URL(req.url, 'http://x');
		const reply = (status, body) => {
			res.writeHead(status, { 'content-type': 'application/json' });
			res.end(JSON.stringify(body));
		};
		if (url.pathname === '/openapi.json') {
			specFetches += 1;
			return reply(200, spec());
		}
		if (url.pathname === '/login' && req.method === 'POST') return reply(200, { token: 'zoo-token-1' });
		authorizations.push(`${req.method} ${url.pathname} ${req.headers.authorization ?? '-'}`);
		if (url.pathname === '/pets/7') return reply(200, { id: 7, name: 'Rex', keeper: { name: 'Kim' } });
		if (url.pathname === '/pets') return reply(200, [{ id: 7, name: 'Rex' }]);
		reply(404, {});
	});
	return new Promise((done) => server.listen(0, '127.0.0.1', () => done(server)));
}

before(async () => {
	api = await startApi();
	base = `http://127.0.0.1:${api.address().port}`;
	app = await openAppWindow('provider-pieces', 'pieces');
	page = app.page;
});

after(async () => {
	await app?.close();
	api?.closeAllConnections();
	api?.close();
});

function zooProject() {
	const folder = join(app.desktop.scratch, 'zoo');
	const dot = join(folder, '.morvane');
	for (const dir of ['providers', 'auth', 'chains']) mkdirSync(join(dot, dir), { recursive: true });
	writeFileSync(join(dot, 'providers', 'Zoo.yaml'), `id: zoo\nname: Zoo\nurl: ${base}/openapi.json\nauth:\n  provider: login\n  rules: []\n`);
	writeFileSync(
		join(dot, 'auth', 'login.yaml'),
		`name: login\nkind: request\nrequest:\n  name: Login\n  method: POST\n  url: "${base}/login"\nextract:\n  var: token\n  from: body\n  path: token\n`
	);
	writeFileSync(join(folder, 'zoo.yaml'), `formatVersion: 2\nname: Zoo requests\nrequests:\n  - name: Get pet\n    method: GET\n    url: "{{baseUrl}}/pets/7"\n    auth:\n      provider: login\n`);
	writeFileSync(
		join(dot, 'chains', 'Pet.yaml'),
		[
			'formatVersion: 3',
			'name: Pet',
			'nodes:',
			'  - id: n_getpet01',
			'    type: request',
			'    position: { x: 0, y: 0 }',
			'    request: { collection: zoo.yaml, name: Get pet }',
			'    extract:',
			'      - { var: keeper, from: body, path: keeper.name }',
			'      - { var: colour, from: body, path: colour.hex }',
			'edges: []',
			''
		].join('\n')
	);
	return folder;
}

const editorText = () => page.textOf('[data-region="editor"]');
const statusBar = '[data-region="status-bar"]';
const openPalette = () => app.session.execute(`window.dispatchEvent(new KeyboardEvent('keydown', { key: 'k', code: 'KeyK', ctrlKey: true, bubbles: true }));`);
const paletteItems = () => page.inPage(`return [...document.querySelectorAll('[role="dialog"] [data-command-item]')].map((o) => o.textContent.trim());`);

async function runPalette(label) {
	await openPalette();
	await page.typeInto('[role="dialog"] input', label.replace(/ ✨$/, ''), { clear: true });
	await until(`the palette entry ${label}`, async () => (await paletteItems()).includes(label));
	await page.inPage(`[...document.querySelectorAll('[role="dialog"] [data-command-item]')].find((o) => o.textContent.trim() === args[0]).click();`, [label]);
}

test('an API provider feeds sending, chain checks, the views, the status bar and endpoint search', async () => {
	const folder = zooProject();
	await page.openProject('e2e-zoo', 'Zoo', folder);
	await page.withFailureShot(async () => {
		await page.inPage('e2e.settings.update({ warnUnresolvedVars: false, confirmDestructive: false });');
		await page.clickOn('button[aria-label="API providers"]');
		await until('the endpoints', async () => (await page.textOf('[data-panel="navigator"]')).includes('Get pet'));

		// An endpoint sent from its docs goes with the provider's auth.
		await page.openEndpointDocs(`GET ${base}/pets`);
		await page.clickButton('[data-testid="endpoint-docs"]', 'Send');
		await until('the sent endpoint', () => authorizations.some((a) => a.startsWith('GET /pets ')));
		assert.ok(authorizations.some((a) => /^GET \/pets Bearer zoo-token-1$/.test(a)), authorizations.join('\n'));
		await page.shot('01-sent-with-auth');

		// The status bar shows the provider of the active tab, and refresh refetches its spec.
		await until('the provider status', async () => /Zoo\s*online\s*updated \d+s ago/.test(await page.textOf(`${statusBar} [data-provider-status]`)));
		const fetched = specFetches;
		await page.clickButton(statusBar, 'refresh');
		await until('the refetched spec', () => specFetches > fetched);
		await until('online again', async () => (await page.textOf(`${statusBar} [data-provider-status]`)).includes('online'));
		await page.shot('02-status-refreshed');

		// Endpoint search: the header opens the palette on its endpoints page.
		await page.clickOn('button[aria-label="Search endpoints"]');
		await until('the endpoints page', async () => (await paletteItems()).some((l) => l.includes('List keepers')));
		await page.shot('03-endpoint-search');
		await app.session.execute(`document.activeElement?.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape', bubbles: true }));`);

		// A chain extraction that the documented response lacks is flagged; the documented one is not.
		await page.clickOn('button[aria-label="Chains"]');
		await page.clickButton('[data-region="left"]', 'Pet');
		await page.clickButton('[data-testid="chain-run-panel"]', 'Lint');
		await until('the extraction finding', async () => (await page.textOf('[data-testid="chain-tab-lint"]')).includes('Extraction "colour": path "colour.hex" isn\'t in the documented response'));
		assert.ok(!(await page.textOf('[data-testid="chain-tab-lint"]')).includes('"keeper"'));
		await page.shot('04-extraction-flagged');

		// API Graph: the endpoints by tag and their schemas, the Pet ⇄ Keeper cycle drawn once each way.
		await runPalette('Show API Graph');
		await page.visible('[data-testid="spec-graph"] .svelte-flow__node[data-id="schema:Keeper"]');
		assert.match(await page.textOf('[data-testid="spec-graph"] [data-graph-counts]'), /4 endpoints · 2 schemas/);
		// The edges draw once both their nodes are measured.
		let edges = [];
		await until('the schema edges both ways', async () => {
			edges = await page.inPage(`return [...document.querySelectorAll('[data-testid="spec-graph"] .svelte-flow__edge')].map((e) => e.getAttribute('data-id')).sort();`);
			return edges.includes('schema:Pet->schema:Keeper') && edges.includes('schema:Keeper->schema:Pet');
		});
		assert.equal(edges.length, 6, edges.join('\n'));
		const tags = await page.inPage(`return [...document.querySelectorAll('[data-testid="spec-graph"] .svelte-flow__node')].map((n) => n.getAttribute('data-id')).filter((id) => id.startsWith('tag:'));`);
		assert.deepEqual(tags, ['tag:pets', 'tag:staff']);
		await page.shot('05-api-graph');

		// Auth Map: the provider with the endpoints and the saved request that send with it.
		await runPalette('Show Auth Map');
		await until('the auth map', async () => /login.*Token request.*Endpoints \(4\).*Saved requests \(1\).*Get pet/s.test(await page.textOf('[data-testid="auth-map"]')));
		await page.shot('06-auth-map');

		// Project search finds the provider's endpoints, the auth provider and the chain, and opens
		// an auth or chain result selected in its view.
		await runPalette('Search Project…');
		await page.typeInto('[data-view="search"] [data-search="query"]', 'e');
		await until('the search results', async () =>
			['endpoint:zoo:GET ' + base + '/keepers', 'auth:login', 'chain:Pet'].every((id) => app.session.execute('return !!document.querySelector(arguments[0]);', [`[data-search-item="${id}"]`]))
		);
		assert.match(await page.textOf('[data-search-item="auth:login"]'), /login\s*endpoint/);
		await page.clickOn('[data-search-item="auth:login"]');
		await until('the auth view with login chosen', () =>
			app.session.execute(`return [...document.querySelectorAll('[data-region="editor"] input')].some((i) => i.value === 'login');`)
		);
		await page.shot('06b-search');

		// The planner: an endpoint needing a pet id gets a chain that creates the pet first; a taken
		// name is refused and nothing is written.
		await page.clickOn('button[aria-label="Search endpoints"]');
		await until('the endpoint entry', async () => (await paletteItems()).some((l) => l.includes('Get pet')));
		await page.inPage(`[...document.querySelectorAll('[role="dialog"] [data-command-item]')].find((o) => o.textContent.includes('Get pet')).click();`);
		await until('the endpoint tab', async () => (await editorText()).includes('Open request'));
		await runPalette('Build Prerequisites for This Endpoint');
		await until('the plan', async () => /POST\s*\/pets/.test(await page.textOf('[data-testid="prereq-dialog"]')));
		await page.typeInto('[data-testid="prereq-dialog"] input', 'Pet', { clear: true });
		await page.clickButton('[data-testid="prereq-dialog"]', 'Create chain');
		await until('the refusal', async () => (await page.textOf('body')).includes('A chain named "Pet" already exists'));
		await page.typeInto('[data-testid="prereq-dialog"] input', 'Pet setup', { clear: true });
		// A spec poll while the dialog is open leaves the name being typed.
		await page.inPage(`await e2e.apiProviders.refresh('zoo');`);
		await page.shot('06c-prerequisites');
		await app.session.execute(`window.__rejections = []; addEventListener('unhandledrejection', (e) => window.__rejections.push(String(e.reason?.message ?? e.reason))); return true;`);
		await page.clickButton('[data-testid="prereq-dialog"]', 'Create chain');
		await until('the created chain', () => existsSync(join(folder, '.morvane', 'chains', 'Pet-setup.yaml')));
		assert.match(readFileSync(join(folder, '.morvane', 'chains', 'Pet-setup.yaml'), 'utf8'), /method: POST/);
		await until('the chain open in its view', () =>
			app.session.execute(`return [...document.querySelectorAll('[data-region="editor"] input')].some((i) => i.value === 'Pet setup');`)
		);
		assert.match(await editorText(), /POST\s*http:\/\/127\.0\.0\.1:\d+\/pets/);
		assert.deepEqual(await app.session.execute('return window.__rejections;'), [], 'creating the chain ends without a fault');

		// Spec Wrapped: the one-screen summary over the main window.
		await runPalette('Spec Wrapped ✨');
		await until('the summary', async () => (await page.textOf('[data-testid="spec-wrapped"] [data-wrapped-endpoints]')).trim() === '4');
		await until('the most-sent endpoint', async () => /GET\s*\/pets\s*List pets/.test(await page.textOf('[data-testid="spec-wrapped"] [data-wrapped-most-sent]')));
		await page.shot('07-spec-wrapped');
		await page.clickButton('[data-testid="spec-wrapped"]', 'Close');
		await until('the summary closed', async () => !(await app.session.execute(`return !!document.querySelector('[data-testid="spec-wrapped"]');`)));
	});
});

test('another project leaves nothing of the first in these views, the status bar or the search', async () => {
	const other = join(app.desktop.scratch, 'empty');
	mkdirSync(other, { recursive: true });
	await page.withFailureShot(async () => {
		await page.inPage(
			`const { invoke } = e2e;
			await invoke('project_trust_set', { workspaceDir: args[0], trusted: true });
			const rid = await invoke('plugin:store|load', { path: 'projects.json' });
			const [projects] = await invoke('plugin:store|get', { rid, key: 'projects' });
			await invoke('plugin:store|set', { rid, key: 'projects', value: [...projects, { id: 'e2e-empty', name: 'Empty', folder: args[0], createdAt: Date.now(), lastOpenedAt: 0 }] });
			await invoke('plugin:store|save', { rid });`,
			[other]
		);
		await app.session.refresh();
		await until('the first project again', () => app.session.execute(`return document.querySelector('button[title="Project menu"]')?.textContent.trim() === 'Zoo';`));
		await runPalette('Show API Graph');
		await page.visible('[data-testid="spec-graph"] .svelte-flow__node[data-id="schema:Pet"]');
		await page.clickOn('button[aria-label="API providers"]');
		await until('the endpoints', async () => (await page.textOf('[data-panel="navigator"]')).includes('Get pet'));
		await until('the provider tab', async () => {
			if (await app.session.execute(`return !!document.querySelector('[data-provider-status]');`)) return true;
			await page.clickOn(`[data-panel="navigator"] [data-provider="Zoo"] button[title="${base}/openapi.json"]`);
			return false;
		});

		// Switch through the project menu, as a user would.
		await page.clickOn('button[title="Project menu"]');
		await until('the switch entry', () =>
			app.session.execute(`const item = [...document.querySelectorAll('[role="menuitem"]')].find((i) => i.textContent.trim() === 'Empty'); item?.setAttribute('data-e2e-switch', ''); return !!item;`)
		);
		await page.clickOn('[data-e2e-switch]');
		await until('the other project', () => app.session.execute(`return document.querySelector('button[title="Project menu"]')?.textContent.trim() === 'Empty';`));

		assert.equal(await app.session.execute(`return !!document.querySelector('[data-provider-status]');`), false);
		assert.equal(await app.session.execute(`return !!document.querySelector('[data-testid="spec-graph"]');`), false);
		await openPalette();
		await page.typeInto('[role="dialog"] input', 'Show', { clear: true });
		await until('the palette entries', async () => (await paletteItems()).includes('Show History'));
		const items = await paletteItems();
		assert.ok(!items.some((l) => l === 'Show API Graph' || l === 'Show Auth Map' || l.startsWith('Spec Wrapped')), items.join(', '));
		await page.typeInto('[role="dialog"] input', 'pet', { clear: true });
		assert.ok(!(await page.textOf('[role="dialog"]')).includes('Get pet'));
		await app.session.execute(`document.activeElement?.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape', bubbles: true }));`);

		await page.clickOn('button[aria-label="Search endpoints"]');
		await until('the endpoints page', async () => (await page.textOf('[role="dialog"]')) !== '');
		assert.ok(!(await page.textOf('[role="dialog"]')).includes('List keepers'));
		await page.shot('08-switched');
	});
});
