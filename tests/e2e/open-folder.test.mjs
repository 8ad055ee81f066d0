// Each folder is a project of its own. Ctrl+O on a second folder opens it as a new project and
// leaves the first in the list; Ctrl+O on the first switches back to its project. Each keeps its
// own environments and secrets: the same request, sent in each, reaches the loopback API with that
// folder's base URL and that folder's secret, never the other's.

import assert from 'node:assert/strict';
import { mkdirSync, writeFileSync } from 'node:fs';
import { createServer } from 'node:http';
import { join } from 'node:path';
import { after, before, test } from 'node:test';
import { until } from './support/webdriver.mjs';
import { openAppWindow } from './support/window.mjs';

let app;
let api;
let base;
const seen = [];

function startApi() {
	const server = createServer((req, res) => {
		seen.push(`${req.url} ${req.headers.authorization ?? '-'}`);
		res.writeHead(200, { 'content-type': 'application/json' }).end('{"ok":true}');
	});
	return new Promise((done) => server.listen(0, '127.0.0.1', () => done(server)));
}

// The same collection in both folders: one request to {{base}}, with the secret TOKEN as its bearer.
function writeFolder(name) {
	const folder = join(app.desktop.scratch, name);
	mkdirSync(folder, { recursive: true });
	writeFileSync(
		join(folder, 'api.yaml'),
		`formatVersion: 2
name: Who
requests:
  - name: Who am I
    method: GET
    url: "{{base}}/whoami"
    auth:
      inline:
        scheme: bearer
        valueRef: TOKEN
`
	);
	return folder;
}

let alpha;
let beta;

before(async () => {
	api = await startApi();
	base = `http://127.0.0.1:${api.address().port}`;
	app = await openAppWindow('open-folder', 'folders');
	alpha = writeFolder('alpha');
	beta = writeFolder('beta');
	await app.page.openProject('e2e-alpha', 'alpha', alpha);
});

after(async () => {
	await app?.close();
	api?.closeAllConnections();
	api?.close();
});

const response = '[data-region="bottom"] [data-panel="response"]';
const tree = '[role="tree"][aria-label="Collections"]';
const prompt = '[data-testid="trust-prompt"]';

test('two folders opened in turn with Ctrl+O are two projects, each with its own environments and secrets', async () => {
	const { page, session } = app;
	// Named in the header, and its stores loaded: the collection tree is filled last.
	const projectNamed = async (name, { asked = false } = {}) => {
		await until(`the project ${name}`, () => session.execute(`return document.querySelector('button[title="Project menu"]')?.textContent.trim() === ${JSON.stringify(name)};`));
		if (asked) {
			// A folder of someone else's documents: asked about, not trusted because another folder was.
			await until('the trust prompt', async () => (await page.textOf(prompt).catch(() => '')).includes(`Trust the code of ${name}?`));
			await page.clickButton(prompt, 'Not now');
			await until('the prompt to close', () => session.execute(`return !document.querySelector('${prompt}');`));
		}
		await page.clickOn('button[aria-label="Independent requests"]');
		await until(`the collection of ${name}`, async () => (await page.textOf(tree)).includes('Who'));
	};
	const stored = () =>
		page.inPage(`const rid = await e2e.invoke('plugin:store|load', { path: 'projects.json' });
			const [projects] = await e2e.invoke('plugin:store|get', { rid, key: 'projects' });
			const [active] = await e2e.invoke('plugin:store|get', { rid, key: 'activeProjectId' });
			return { projects, active };`);
	// The project's own environment and secret, as the Environments view sets them.
	const setUp = (projectId, value, token) =>
		page.inPage(
			`const [projectId, value, token] = args;
			const env = e2e.environments.add('local');
			e2e.environments.setVariables(env.id, { base: value });
			e2e.environments.select({ source: 'project', name: 'local' });
			await e2e.environments.settled();
			await e2e.invoke('secret_set', { projectId, key: 'TOKEN', value: token, keychain: false });`,
			[projectId, value, token]
		);
	const send = async () => {
		const before = seen.length;
		// The collection folds open with its requests read; one left open from an earlier visit is folded and opened again.
		await until('the request', async () => {
			const found = await session.execute(`const b = [...document.querySelectorAll('${tree} [role="group"] button')].find((b) => b.textContent.includes('Who am I')); b?.click(); return !!b;`);
			if (!found) await page.clickButton(tree, 'Who');
			return found;
		});
		await page.visible('input[aria-label="Request name"]');
		await page.clickOn('button[title="Send (Ctrl+Enter)"]');
		await until('the reply', async () => (await page.textOf(`${response} [data-status]`)).trim() === '200');
		return seen.slice(before);
	};

	await page.withFailureShot(async () => {
		await projectNamed('alpha');
		await setUp('e2e-alpha', `${base}/alpha`, 'alpha-token');
		assert.deepEqual(await send(), ['/alpha/whoami Bearer alpha-token']);
		await page.shot('01-alpha');

		await app.openFolder(beta);
		await projectNamed('beta', { asked: true });
		const second = await until('the list to name beta open', async () => {
			const now = await stored();
			return now.active !== 'e2e-alpha' && now;
		});
		assert.equal(second.projects.length, 2, 'alpha stays in the list');
		const betaId = second.active;
		assert.deepEqual(
			second.projects.map((p) => [p.name, p.folder]).sort(),
			[
				['alpha', alpha],
				['beta', beta]
			]
		);
		assert.deepEqual(await page.inPage('return e2e.environments.envs.length;'), 0, "alpha's environments stay alpha's");
		assert.deepEqual(await page.inPage('return e2e.tabs.tabs.length;'), 0, "alpha's tabs stay alpha's");
		await page.shot('02-beta-opened');

		await setUp(betaId, `${base}/beta`, 'beta-token');
		assert.deepEqual(await send(), ['/beta/whoami Bearer beta-token']);
		await page.shot('03-beta-sent');

		await app.openFolder(alpha);
		await projectNamed('alpha');
		// The list is written once the project has opened.
		const third = await until('the list to name alpha open', async () => {
			const now = await stored();
			return now.active === 'e2e-alpha' && now;
		});
		assert.equal(third.projects.length, 2, 'the folder opens the project that has it');
		assert.deepEqual(await send(), ['/alpha/whoami Bearer alpha-token']);
		await page.shot('04-alpha-again');
	});
});
