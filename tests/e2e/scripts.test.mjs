// Scripts in the real application: a new function made in the Scripts view, opened from the
// navigator's Scripts section, runs in the engine's sandbox and shows its variable and log line.

import assert from 'node:assert/strict';
import { existsSync, mkdirSync } from 'node:fs';
import { join } from 'node:path';
import { after, before, test } from 'node:test';
import { startDesktop, artifactsDir, appCapabilities } from './support/desktop.mjs';
import { pageSteps } from './support/page.mjs';
import { Session, until } from './support/webdriver.mjs';

const artifacts = artifactsDir('scripts');

let desktop;
let session;
let page;

before(async () => {
	mkdirSync(artifacts, { recursive: true });
	desktop = await startDesktop({ logDir: artifacts });
	session = await Session.create(desktop.driverUrl, appCapabilities);
	page = pageSteps(session, artifacts, 'scripts');
	await until('the page to hand its stores over', () => session.execute('return !!window.__MORVANE_E2E__;'));
});

after(async () => {
	await session?.delete().catch(() => {});
	await desktop?.stop();
});

test('a new function runs in the sandbox and shows one variable and one line', async () => {
	const folder = join(desktop.scratch, 'scripted');
	mkdirSync(folder, { recursive: true });
	await page.openProject('e2e-scripts', 'Scripted', folder);
	try {
		await page.clickOn('button[aria-label="Scripts"]');
		await page.clickButton('[data-region="left"]', 'About scripts');
		await until('the overview', async () => (await page.textOf('[data-region="editor"]')).includes('Neither folder is loaded'));
		await page.clickButton('[data-region="editor"]', 'New function');
		await until('the new file in the Scripts view', async () => (await page.textOf('[data-region="editor"]')).includes('.morvane/functions/function.js'));
		assert.ok(existsSync(join(folder, '.morvane', 'functions', 'function.js')));
		await until('the Run button', async () => (await page.textOf('[data-region="editor"]')).includes('Run'));
		await page.clickButton('[data-region="editor"]', 'Run');
		const summary = await until('the run summary', async () => {
			const text = (await page.textOf('[data-testid="run-summary"]')).trim();
			return text !== '' && text;
		});
		await page.shot('01-function-run');
		assert.equal(summary, '1 variable, 1 line');
		assert.match(await page.textOf('[aria-label="Run"]'), /hello from mrv\.\*/);
	} catch (error) {
		await page.shot('failure').catch(() => {});
		throw error;
	}
});
