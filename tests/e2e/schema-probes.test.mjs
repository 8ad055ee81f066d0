// Schema probes in the real application: a GraphQL provider written as a file lists the root
// fields of the graphql-yoga peer as endpoints; a GraphQL request introspects the peer and its
// query editor completes the schema's fields; with a provider, the Contract Drift view opens from
// the palette. An OpenAPI provider whose served spec drops a required output field raises the
// breaking-change notice and a breaking row of Spec Changes, which Acknowledge clears.

import assert from 'node:assert/strict';
import { mkdirSync, writeFileSync } from 'node:fs';
import { createServer } from 'node:http';
import { join } from 'node:path';
import { after, before, test } from 'node:test';
import { startDesktop, artifactsDir, appCapabilities, startPeer } from './support/desktop.mjs';
import { pageSteps } from './support/page.mjs';
import { Session, until } from './support/webdriver.mjs';

const artifacts = artifactsDir('schema-probes');

let desktop;
let session;
let page;
let yoga;
let yogaPort;

before(async () => {
	mkdirSync(artifacts, { recursive: true });
	({ child: yoga, port: yogaPort } = await startPeer('graphql-schemas.mjs'));
	desktop = await startDesktop({ logDir: artifacts });
	session = await Session.create(desktop.driverUrl, appCapabilities);
	page = pageSteps(session, artifacts, 'schema-probes');
	await until('the page to hand its stores over', () => session.execute('return !!window.__MORVANE_E2E__;'));
});

after(async () => {
	await session?.delete().catch(() => {});
	await desktop?.stop();
	yoga?.kill();
});

test('the GraphQL editor completes a field of the introspected schema', async () => {
	const folder = join(desktop.scratch, 'graphql');
	const providersDir = join(folder, '.morvane', 'providers');
	mkdirSync(providersDir, { recursive: true });
	writeFileSync(join(providersDir, 'swapi.yaml'), `id: swapi\nname: SWAPI\nurl: http://127.0.0.1:${yogaPort}/swapi\nkind: graphql\n`);
	await page.openProject('e2e-graphql', 'GraphQL', folder);
	await page.withFailureShot(async () => {
		await until('the root fields of the provider', async () => (await page.textOf('body')).includes('All films'));
		// The types the drift compares on their own are no endpoints.
		const listed = (await page.textOf('body')).toLowerCase();
		for (const type of ['fields film', 'enum ', 'type film']) assert.ok(!listed.includes(type), `listed: ${type}`);
		await page.clickOn('button[aria-label="New request"]');
		await page.choose('select[aria-label="Protocol"]', 'GRAPHQL');
		await page.visible('[data-editor="graphql-query"]');
		await page.typeInto('input[aria-label="URL"]', `http://127.0.0.1:${yogaPort}/swapi`, { clear: true });
		await page.clickButton('body', 'Introspect schema');
		// Typed before the schema arrives, the query would complete from its own words only.
		await until('the introspection to finish', () => session.execute(`return !document.querySelector('[data-action="graphql-introspect"]').disabled;`));
		await page.typeInEditor('[data-editor="graphql-query"]', '{ all');
		const labels = await until('the completion list', async () => {
			const shown = await session.execute(
				`return [...document.querySelectorAll('.suggest-widget .monaco-list-row .label-name')].map((l) => l.textContent);`
			);
			return shown.length > 0 && shown;
		});
		assert.ok(labels.includes('allFilms'), labels.join(', '));
		await page.shot('01-graphql-completion');
	});
});

/** Runs the palette entry of that label. */
async function fromPalette(typed, label) {
	await session.execute(`window.dispatchEvent(new KeyboardEvent('keydown', { key: 'k', code: 'KeyK', ctrlKey: true, bubbles: true }));`);
	await page.typeInto('[role="dialog"] input', typed, { clear: true });
	await until(`the entry ${label}`, () =>
		session.execute(
			`const item = [...document.querySelectorAll('[role="dialog"] [data-command-item]')].find((o) => o.textContent.trim() === arguments[0]);
			if (!item) return false;
			item.click();
			return true;`,
			[label]
		)
	);
}

test('Show Contract Drift opens the drift view', async () => {
	await page.withFailureShot(async () => {
		await fromPalette('Contract', 'Show Contract Drift');
		await page.visible('[data-view="drift"]');
		await until('the empty list', async () => (await page.textOf('[data-view="drift"]')).includes('No open contract drift'));
		await page.shot('02-contract-drift');
	});
});

test('a spec that drops a required output field notifies, lists a breaking change, and Acknowledge clears it', async () => {
	let dropped = false;
	const pet = () => ({
		type: 'object',
		required: dropped ? ['id'] : ['id', 'name'],
		properties: { id: { type: 'integer' }, ...(dropped ? {} : { name: { type: 'string' } }) }
	});
	const api = createServer((req, res) => {
		if (req.url !== '/openapi.json') return res.writeHead(404).end();
		res.writeHead(200, { 'content-type': 'application/json' });
		const ok = { description: 'ok', content: { 'application/json': { schema: pet() } } };
		res.end(JSON.stringify({ openapi: '3.0.3', info: { title: 'Pets', version: '1' }, paths: { '/pets/{id}': { get: { operationId: 'getPet', summary: 'Get a pet', parameters: [{ name: 'id', in: 'path', required: true, schema: { type: 'integer' } }], responses: { 200: ok } } } } }));
	});
	await new Promise((done) => api.listen(0, '127.0.0.1', done));
	const folder = join(desktop.scratch, 'spec-changes');
	const providersDir = join(folder, '.morvane', 'providers');
	mkdirSync(providersDir, { recursive: true });
	writeFileSync(join(providersDir, 'pets.yaml'), `id: pets\nname: Pets\nurl: http://127.0.0.1:${api.address().port}/openapi.json\n`);
	try {
		await page.openProject('e2e-spec-changes', 'Spec changes', folder);
		await page.withFailureShot(async () => {
			await page.inPage('e2e.settings.update({ specPollMs: 2000 });');
			// The first refresh, listed here, is the baseline: a change served after it is a change.
			await until('the endpoint', async () => (await page.textOf('body')).includes('Get a pet'));
			// Notices go out only while Morvane is not in front; the web view's own notification
			// stands in for the desktop's, which this build does not have.
			await session.execute(
				`window.__notices = [];
				window.Notification = class { static permission = 'granted'; static requestPermission = async () => 'granted';
					constructor(title, options) { window.__notices.push({ title, body: options?.body ?? '' }); } };
				document.hasFocus = () => false;`
			);
			dropped = true;
			const notices = await until('the breaking notice', () => session.execute('return window.__notices.length > 0 && window.__notices;'));
			assert.deepEqual(notices.map((n) => n.title), ['Pets: breaking API change']);
			assert.match(notices[0].body, /name/);

			await fromPalette('Spec Changes', 'Show Spec Changes');
			const breaking = '[data-view="spec-changes"] [data-breaking="true"]';
			await page.visible(breaking);
			assert.match(await page.textOf(breaking), /Breaking.*GET \/pets\/\{id\}.*name.*outputRemoved/s);
			await page.shot('03-spec-changes');

			await page.clickButton('[data-view="spec-changes"] [data-provider="pets"]', 'Acknowledge');
			await until('the cleared list', async () => (await page.textOf('[data-view="spec-changes"]')).includes('No pending spec changes'));
			// Later polls of the same spec neither bring the change back nor notify again.
			await new Promise((resolve) => setTimeout(resolve, 4500));
			assert.match(await page.textOf('[data-view="spec-changes"]'), /No pending spec changes/);
			assert.equal(await session.execute('return window.__notices.length;'), 1);
			await page.shot('04-acknowledged');
		});
	} finally {
		api.closeAllConnections();
		api.close();
	}
});
