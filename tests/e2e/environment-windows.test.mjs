// Two main windows on one project, each with its own edit of one environment: the variable one
// window adds is kept when the other, whose editor was open before, adds another in its rows.

import assert from 'node:assert/strict';
import { mkdirSync, readFileSync } from 'node:fs';
import { join } from 'node:path';
import { after, before, test } from 'node:test';
import { appCapabilities, artifactsDir, startDesktop } from './support/desktop.mjs';
import { pageSteps } from './support/page.mjs';
import { Session, until } from './support/webdriver.mjs';
import { openSecondWindow } from './support/window.mjs';

const artifacts = artifactsDir('environment-windows');
let desktop;
let session;
let page;

before(async () => {
	mkdirSync(artifacts, { recursive: true });
	desktop = await startDesktop({ logDir: artifacts });
	session = await Session.create(desktop.driverUrl, appCapabilities);
	page = pageSteps(session, artifacts, 'envs');
	await until('the page to hand its stores over', () => session.execute('return !!window.__MORVANE_E2E__;'));
});

after(async () => {
	await session?.delete().catch(() => {});
	await desktop?.stop();
});

const rowNames = () => session.execute(`return [...document.querySelectorAll('[data-view="environments"] input[aria-label="Variable name"]')].map((i) => i.value);`);

test('an environment edit in one window is merged with the other window\'s, key by key', async () => {
	await page.withFailureShot(async () => {
		const folder = join(desktop.scratch, 'envs');
		mkdirSync(folder, { recursive: true });
		await page.openProject('e2e-envs', 'Envs', folder);
		const first = await session.windowHandle();
		// The project's environments are being read once it is open; an edit made before would be cleared.
		await until('the project\'s environments', async () => (await page.inPage('return e2e.environments.projectId;')) === 'e2e-envs');
		const identifier = await page.inPage(`
			e2e.environments.add('shared');
			e2e.environments.select({ source: 'project', name: 'shared' });
			e2e.environments.setVariable('host', 'h');
			await e2e.environments.settled();
			e2e.tabs.openView('environments', 'Environments');
			return e2e.invoke('plugin:app|identifier');`);
		await until('the editor with its row', async () => (await rowNames()).join() === 'host');

		const second = await openSecondWindow(session, page);
		await page.inPage(`
			await e2e.environments.loadForProject('e2e-envs');
			e2e.environments.select({ source: 'project', name: 'shared' });
			e2e.environments.setVariable('token', 't');
			await e2e.environments.settled();`);

		// The first window's editor, open all along, adds a variable in its rows.
		await session.switchToWindow(first);
		await page.clickButton('[data-view="environments"]', 'Add variable');
		const last = await session.execute(`return document.querySelectorAll('[data-view="environments"] [data-env-row]').length - 1;`);
		await page.typeInto(`[data-view="environments"] [data-env-row="${last}"] input[aria-label="Variable name"]`, 'other');
		await page.typeInto('[data-view="environments"] input[aria-label="Value of other"]', 'o');
		await page.inPage('await e2e.environments.settled();');

		const file = join(desktop.scratch, 'data', identifier, 'settings.json');
		await until('both edits stored', () => {
			const env = JSON.parse(readFileSync(file, 'utf8'))['environments:e2e-envs']?.find((e) => e.name === 'shared');
			return env?.variables.token === 't' && env.variables.other === 'o' ? env : null;
		});
		const stored = JSON.parse(readFileSync(file, 'utf8'))['environments:e2e-envs'].find((e) => e.name === 'shared');
		assert.deepEqual(stored.variables, { host: 'h', token: 't', other: 'o' });
		await until('the editor showing all three', async () => (await rowNames()).sort().join() === 'host,other,token');
		await page.shot('01-merged');
	});
});
