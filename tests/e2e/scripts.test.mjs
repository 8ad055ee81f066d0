// Scripts in the real application: a new function made in the Scripts view, opened from the
// navigator's Scripts section, runs in the engine's sandbox and shows its variable and log line;
// a snippet pasted into a request's pre hook sets a variable the send then uses.

import assert from 'node:assert/strict';
import { existsSync, mkdirSync, writeFileSync } from 'node:fs';
import { createServer } from 'node:http';
import { join } from 'node:path';
import { after, before, test } from 'node:test';
import { startDesktop, artifactsDir, appCapabilities } from './support/desktop.mjs';
import { pageSteps } from './support/page.mjs';
import { Session, until } from './support/webdriver.mjs';

const artifacts = artifactsDir('scripts');

let desktop;
let session;
let page;
let api;

// Answers every request with the query it received, so the test sees what the hook substituted.
function startApi() {
	const server = createServer((req, res) => {
		const url = new URL(req.url, 'http://x');
		res.writeHead(200, { 'content-type': 'application/json' });
		res.end(JSON.stringify(Object.fromEntries(url.searchParams)));
	});
	return new Promise((done) => server.listen(0, '127.0.0.1', () => done(server)));
}

before(async () => {
	mkdirSync(artifacts, { recursive: true });
	api = await startApi();
	desktop = await startDesktop({ logDir: artifacts });
	session = await Session.create(desktop.driverUrl, appCapabilities);
	page = pageSteps(session, artifacts, 'scripts');
	await until('the page to hand its stores over', () => session.execute('return !!window.__MORVANE_E2E__;'));
});

after(async () => {
	await session?.delete().catch(() => {});
	await desktop?.stop();
	api?.closeAllConnections();
	api?.close();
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

test('a pre hook pasted from a snippet sets the variable the send uses', async () => {
	const folder = join(desktop.scratch, 'hooked');
	mkdirSync(join(folder, '.morvane', 'lib'), { recursive: true });
	writeFileSync(join(folder, '.morvane', 'lib', 'greet.js'), 'mrv.setVar("greeting", "hi-" + mrv.request.method);\n');
	await page.openProject('e2e-hooks', 'Hooked', folder);
	try {
		await page.inPage('e2e.settings.update({ warnUnresolvedVars: false });');
		await page.clickOn('button[aria-label="New request"]');
		await page.typeInto('input[aria-label="URL"]', `http://127.0.0.1:${api.address().port}/echo?g={{greeting}}`, { clear: true });
		await page.clickButton('[aria-label="Request sections"]', 'Scripts');
		await until('the snippet menu', async () => (await page.textOf('[data-region="editor"]')).includes('Snippets'));
		await page.clickButton('[data-region="editor"]', 'Snippets');
		await page.clickOn('[role="menu"] button[role="menuitem"]');
		await until('the pasted hook', () => page.inPage('return e2e.runStore.host.activeRequest()?.scripts?.pre ?? null;'));
		await page.shot('02-hook-pasted');
		await page.clickOn('button[title="Send (Ctrl+Enter)"]');
		const response = '[data-region="bottom"] [data-panel="response"]';
		await until('status 200', async () => (await page.textOf(`${response} [data-status]`)).trim() === '200');
		await page.shot('03-hooked-send');
		assert.match(await page.textOf(`${response} [data-tab-content="body"]`), /"g":\s*"hi-GET"/);
	} catch (error) {
		await page.shot('failure').catch(() => {});
		throw error;
	}
});
