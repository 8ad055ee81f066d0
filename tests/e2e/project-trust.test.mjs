// A cloned project in the real application: on its first open the window asks once whether to
// trust its code and names what it holds; until the user trusts it, a send of its hooked request is
// refused with a text naming the hook and where to trust the project, and nothing reaches the
// loopback API; once trusted from Settings, the same send runs its hook and goes out.

import assert from 'node:assert/strict';
import { mkdirSync, writeFileSync } from 'node:fs';
import { createServer } from 'node:http';
import { join } from 'node:path';
import { after, before, test } from 'node:test';
import { until } from './support/webdriver.mjs';
import { openAppWindow } from './support/window.mjs';

let app;
let api;
const paths = [];

function startApi() {
	const server = createServer((req, res) => {
		paths.push(req.url);
		res.writeHead(200, { 'content-type': 'application/json' }).end('{"ok":true}');
	});
	return new Promise((done) => server.listen(0, '127.0.0.1', () => done(server)));
}

let project;

before(async () => {
	api = await startApi();
	app = await openAppWindow('project-trust', 'trust');
	project = join(app.desktop.scratch, 'cloned-api');
	mkdirSync(join(project, '.morvane', 'functions'), { recursive: true });
	const base = `http://127.0.0.1:${api.address().port}`;
	// As a colleague's repository hands it over: a hook that reaches out, and a function.
	writeFileSync(
		join(project, 'api.yaml'),
		`formatVersion: 2
name: Cloned API
requests:
  - name: Get status
    method: GET
    url: ${base}/status
    scripts:
      pre: 'await fetch("${base}/hook");'
`
	);
	writeFileSync(join(project, '.morvane', 'functions', 'mint.js'), 'mrv.setVar("a", "1");\n');
	await app.page.openProject('e2e-trust', 'Cloned API', project, { trusted: false });
});

after(async () => {
	await app?.close();
	api?.closeAllConnections();
	api?.close();
});

const response = '[data-region="bottom"] [data-panel="response"]';
const prompt = '[data-testid="trust-prompt"]';

test('a cloned project asks once, holds its hook until trusted, then sends', async () => {
	const { page, session } = app;
	await page.withFailureShot(async () => {
		const asked = await until('the trust prompt', async () => (await page.textOf(prompt).catch(() => '')).trim() || false);
		assert.match(asked, /Trust the code of cloned-api\?/);
		assert.match(asked, /This folder holds 1 hook and 1 function\./);
		await page.shot('01-first-open-prompt');
		await page.clickButton(prompt, 'Not now');
		await until('the prompt to close', () => session.execute(`return !document.querySelector('${prompt}');`));
		// Reopened, the project is not asked about again.
		await session.refresh();
		await until('the project to open', () => session.execute(`return document.querySelector('button[title="Project menu"]')?.textContent.trim() === 'Cloned API';`));
		await new Promise((resolve) => setTimeout(resolve, 1000));
		assert.equal(await session.execute(`return !!document.querySelector('${prompt}');`), false);

		await page.clickOn('button[aria-label="Independent requests"]');
		const tree = '[role="tree"][aria-label="Collections"]';
		await page.clickButton(tree, 'Cloned API');
		await until('the request in the collection', () =>
			session.execute(`const b = [...document.querySelectorAll('${tree} [role="group"] button')].find((b) => b.textContent.includes('Get status')); b?.click(); return !!b;`)
		);
		await page.visible('input[aria-label="Request name"]');
		await page.clickOn('button[title="Send (Ctrl+Enter)"]');
		const error = await until('the refusal', async () => (await page.textOf(`${response} [data-error]`)).trim() || false);
		assert.equal(
			error,
			'Held until you trust this project: the pre hook. Nothing was sent. Trust the project in Settings › Security to run its code.'
		);
		assert.deepEqual(paths, [], 'nothing reached the API');
		await page.shot('02-send-held');

		await page.clickOn('header button[aria-label="Settings"]');
		await page.clickOn('[aria-label="Settings sections"] [data-section="security"]');
		const row = '[data-setting="security.projectTrust"]';
		assert.match(await page.textOf(row), /not trusted on this machine/);
		await page.clickButton(row, 'Trust this project');
		await until('the project trusted', async () => (await page.textOf(row)).includes('is trusted on this machine'));
		await page.shot('03-trusted-in-settings');
		await until('the request again', () =>
			session.execute(`const b = [...document.querySelectorAll('${tree} [role="group"] button')].find((b) => b.textContent.includes('Get status')); b?.click(); return !!b;`)
		);
		await page.visible('input[aria-label="Request name"]');

		await page.clickOn('button[title="Send (Ctrl+Enter)"]');
		await until('status 200', async () => (await page.textOf(`${response} [data-status]`)).trim() === '200');
		assert.deepEqual(paths, ['/hook', '/status'], 'the hook ran, then the request went out');
		await page.shot('04-trusted-send');

	});
});
