// Schema probes in the real application: a GraphQL provider written as a file lists the root
// fields of the graphql-yoga peer as endpoints; a GraphQL request introspects the peer and its
// query editor completes the schema's fields; with a provider, the Contract Drift view opens from
// the palette.

import assert from 'node:assert/strict';
import { mkdirSync, writeFileSync } from 'node:fs';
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
		await page.clickOn('button[aria-label="New request"]');
		await page.choose('select[aria-label="Protocol"]', 'GRAPHQL');
		await page.visible('[data-editor="graphql-query"]');
		await page.typeInto('input[aria-label="URL"]', `http://127.0.0.1:${yogaPort}/swapi`, { clear: true });
		await page.clickButton('body', 'Introspect schema');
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

test('Show Contract Drift opens the drift view', async () => {
	await page.withFailureShot(async () => {
		await session.execute(`window.dispatchEvent(new KeyboardEvent('keydown', { key: 'k', code: 'KeyK', ctrlKey: true, bubbles: true }));`);
		await page.typeInto('[role="dialog"] input', 'Contract', { clear: true });
		await until('the drift entry', () =>
			session.execute(
				`const item = [...document.querySelectorAll('[role="dialog"] [data-command-item]')].find((o) => o.textContent.trim() === 'Show Contract Drift');
				if (!item) return false;
				item.click();
				return true;`
			)
		);
		await page.visible('[data-view="drift"]');
		await until('the empty list', async () => (await page.textOf('[data-view="drift"]')).includes('No open contract drift'));
		await page.shot('02-contract-drift');
	});
});
