// A mock in the real application: started from an API provider's settings, called, watched in
// the Mocks view, seeded from a real send whose response it then serves, and closed when
// another project opens.

import assert from 'node:assert/strict';
import { mkdirSync, writeFileSync } from 'node:fs';
import { createServer } from 'node:http';
import { join } from 'node:path';
import { after, before, test } from 'node:test';
import { until } from './support/webdriver.mjs';
import { openAppWindow } from './support/window.mjs';

let app;
let page;
let api;
let base;
const REAL = [{ id: 7, name: 'real' }];

function startApi() {
	const spec = () => ({
		openapi: '3.0.3',
		info: { title: 'Pets', version: '1' },
		servers: [{ url: base }],
		paths: {
			'/pets': {
				get: {
					operationId: 'listPets',
					summary: 'List pets',
					responses: { 200: { description: 'ok', content: { 'application/json': { example: [{ id: 1, name: 'example' }] } } } }
				}
			}
		}
	});
	const server = createServer((req, res) => {
		const url = new URL(req.url, 'http://x');
		res.writeHead(url.pathname === '/openapi.json' || url.pathname === '/pets' ? 200 : 404, { 'content-type': 'application/json' });
		if (url.pathname === '/openapi.json') return res.end(JSON.stringify(spec()));
		if (url.pathname === '/pets') return res.end(JSON.stringify(REAL));
		res.end();
	});
	return new Promise((done) => server.listen(0, '127.0.0.1', () => done(server)));
}

before(async () => {
	api = await startApi();
	base = `http://127.0.0.1:${api.address().port}`;
	app = await openAppWindow('mocks', 'mocks');
	page = app.page;
});

after(async () => {
	await app?.close();
	api?.closeAllConnections();
	api?.close();
});

const reachable = async (url) => {
	try {
		const reply = await fetch(url);
		return { status: reply.status, body: await reply.text(), headers: reply.headers };
	} catch {
		return null;
	}
};

test('a mock starts from the settings, serves a seeded real response and stops with the project', async () => {
	const folder = join(app.desktop.scratch, 'pets');
	mkdirSync(join(folder, '.morvane', 'providers'), { recursive: true });
	writeFileSync(join(folder, '.morvane', 'providers', 'Pets.yaml'), `id: pets\nname: Pets\nurl: ${base}/openapi.json\n`);
	const other = join(app.desktop.scratch, 'other');
	mkdirSync(other, { recursive: true });
	// Two projects, the first one open, as a window opened earlier would have left them.
	await page.inPage(
		`const [folder, other] = args;
		const { invoke } = e2e;
		for (const workspaceDir of [folder, other]) await invoke('project_trust_set', { workspaceDir, trusted: true });
		const rid = await invoke('plugin:store|load', { path: 'projects.json' });
		await invoke('plugin:store|set', { rid, key: 'projects', value: [
			{ id: 'e2e-mocks', name: 'Mock Pets', folder, createdAt: 1, lastOpenedAt: 2 },
			{ id: 'e2e-other', name: 'Other', folder: other, createdAt: 1, lastOpenedAt: 1 }] });
		await invoke('plugin:store|set', { rid, key: 'activeProjectId', value: 'e2e-mocks' });
		await invoke('plugin:store|save', { rid });
		localStorage.setItem('morvane-settings', JSON.stringify({ reopenLastProject: true }));`,
		[folder, other]
	);
	await app.session.refresh();
	const projectShown = (name) => app.session.execute(`return document.querySelector('button[title="Project menu"]')?.textContent.trim() === ${JSON.stringify(name)};`);
	await until('the project to open', () => projectShown('Mock Pets'));
	try {
		await page.inPage('e2e.settings.update({ recordResponseBodies: true, warnUnresolvedVars: false, confirmDestructive: false });');
		await page.clickOn('button[aria-label="API providers"]');
		const navigator = () => page.textOf('[data-panel="navigator"]');
		await until('the endpoint', async () => (await navigator()).includes('List pets'));

		// A real send of the endpoint goes into the history with its response body.
		await page.openEndpointDocs(`GET ${base}/pets`);
		await page.clickButton('[data-testid="endpoint-docs"]', 'Open request');
		await page.clickOn('button[title="Send (Ctrl+Enter)"]');
		await until('status 200', async () => (await page.textOf('[data-region="bottom"] [data-panel="response"] [data-status]')).trim() === '200');

		await page.clickOn(`[data-panel="navigator"] [data-provider="Pets"] button[title="${base}/openapi.json"]`);
		await page.clickButton('[data-testid="provider-overview"]', 'Settings');
		await page.clickButton('[data-testid="mock-settings"]', 'Start');
		const mockUrl = await until('the mock base URL', async () => /http:\/\/127\.0\.0\.1:\d+/.exec(await page.textOf('[data-testid="mock-settings"]'))?.[0]);
		await page.shot('01-started');

		// Started after the send, the mock was seeded with the real response.
		const served = await until('the seeded body', async () => {
			const reply = await reachable(`${mockUrl}/pets`);
			return reply?.body === JSON.stringify(REAL) ? reply : null;
		});
		assert.equal(served.headers.get('x-morvane-mock'), '1');
		assert.equal((await reachable(`${mockUrl}/nowhere`)).status, 404);

		await app.session.execute(`window.dispatchEvent(new KeyboardEvent('keydown', { key: 'k', code: 'KeyK', ctrlKey: true, bubbles: true }));`);
		await page.typeInto('[role="dialog"] input', 'Show Mocks', { clear: true });
		await until('the palette entry', () =>
			page.inPage(`const item = [...document.querySelectorAll('[role="dialog"] [data-command-item]')].find((o) => o.textContent.trim() === 'Show Mocks'); item?.click(); return !!item;`)
		);
		await page.visible('[data-testid="mocks-view"]');
		const counter = (key) => page.textOf(`[data-testid="mocks-view"] [data-counter="${key}"]`);
		await until('the counters after a poll', async () => Number(await counter('served')) >= 1 && Number(await counter('notFound')) === 1, 15000);
		assert.match(await page.textOf('[data-testid="mocks-view"]'), new RegExp(mockUrl.replace(/\./g, '\\.')));
		await page.clickButton('[data-testid="mocks-view"]', 'Seed from real sends');
		await until('the seeding report', async () => (await page.textOf('[data-testid="mocks-view"] [role="status"]')).includes('Seeded 1 response from real sends'));
		await page.shot('02-mocks-view');

		// Opening another project stops the mock before the project loads.
		await page.clickOn('button[title="Project menu"]');
		await until('the other project in the menu', () =>
			app.session.execute(`const item = [...document.querySelectorAll('[role="menuitem"]')].find((e) => e.textContent.trim() === 'Other'); item?.click(); return !!item;`)
		);
		await until('the other project to open', () => projectShown('Other'));
		await until('the port closed', async () => (await reachable(`${mockUrl}/pets`)) === null);
		assert.deepEqual(await page.inPage(`return await e2e.invoke('mock_status');`), []);
		await page.shot('03-closed');
	} catch (error) {
		await page.shot('failure').catch(() => {});
		throw error;
	}
});
