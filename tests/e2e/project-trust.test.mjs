// A cloned project in the real application: on its first open the window asks once whether to
// trust its code and names what it holds; until the user trusts it, a send of its hooked request is
// refused with a text naming the hook and where to trust the project, and nothing reaches the
// loopback API; once trusted from Settings, the same send runs its hook and goes out. Opened with
// Ctrl+O, a folder holding any one kind of file is asked about, never trusted silently; a new,
// empty folder is not asked about, nor trusted, until code a pull brings tries to run.

import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { existsSync, mkdirSync, writeFileSync } from 'node:fs';
import { dirname } from 'node:path';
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
		assert.match(asked, /This folder holds 1 hook and 1 function\. The hooks are in "Get status"\./);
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

		// The held send offers the way to trust: Settings › Security.
		await page.clickButton(response, 'Trust this project…');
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

// WHAT THE FOLDER HOLDS, and its files. The first is the clone that was trusted silently.
const kinds = [
	['an API provider, its spec and a theme', ['.morvane/providers/pets.yaml', 'specs/pets.yaml', '.morvane/themes/x.json']],
	['a collection', ['api.yaml']],
	['a collection written .yml', ['api.yml']],
	['a YAML document in a subfolder', ['specs/pets.yaml']],
	['an auth provider', ['.morvane/auth/p.yaml']],
	['an API provider', ['.morvane/providers/pets.yaml']],
	['a chain', ['.morvane/chains/c.yaml']],
	['a route matcher', ['.morvane/route-matchers/r.yaml']],
	['an endpoint overlay', ['.morvane/overlays/o.yaml']],
	['a theme', ['.morvane/themes/x.json']],
	['a function', ['.morvane/functions/f.js']],
	['a script library file', ['.morvane/lib/l.js']],
	['a sync binding', ['.morvane/sync.yaml']],
	['the script declarations', ['.morvane/morvane.d.ts']],
	['a file that is no document', ['README.md']]
];

test('a folder opened with Ctrl+O is asked about whatever file it holds, and an empty one is neither asked about nor trusted', async () => {
	const { page, session } = app;
	const trustOf = (folder) => page.inPage(`return e2e.invoke('project_trust_get', { workspaceDir: args[0] });`, [folder]);
	const opened = (name) =>
		until(`the project ${name}`, () => session.execute(`return document.querySelector('button[title="Project menu"]')?.textContent.trim() === ${JSON.stringify(name)};`));
	await page.withFailureShot(async () => {
		for (const [index, [what, files]] of kinds.entries()) {
			const name = `holds-${index + 1}`;
			const folder = join(app.desktop.scratch, name);
			for (const file of files) {
				mkdirSync(dirname(join(folder, file)), { recursive: true });
				writeFileSync(join(folder, file), 'x: 1\n');
			}
			await app.openFolder(folder);
			await opened(name);
			const asked = await until(`the prompt for ${what}`, async () => (await page.textOf(prompt).catch(() => '')).trim() || false);
			assert.match(asked, new RegExp(`Trust the code of ${name}\\?`), what);
			assert.equal(await trustOf(folder), false, `a folder holding ${what} is not trusted unasked`);
			if (index === 0) await page.shot('05-clone-of-a-provider-and-a-theme-asked');
			await page.clickButton(prompt, 'Not now');
			await until('the prompt to close', () => session.execute(`return !document.querySelector('${prompt}');`));
		}

		const fresh = join(app.desktop.scratch, 'new-project');
		mkdirSync(fresh);
		await app.openFolder(fresh);
		await opened('new-project');
		await new Promise((resolve) => setTimeout(resolve, 1000));
		assert.equal(await session.execute(`return !!document.querySelector('${prompt}');`), false, 'an empty folder is not asked about');
		assert.equal(await trustOf(fresh), false, 'an empty folder is not trusted for being empty');
		await page.shot('06-new-folder-not-asked');
	});
});

test('code a pull brings into a folder that was empty is held and asked about, and trust given stays after the next pull', async () => {
	const { page, session } = app;
	const fresh = join(app.desktop.scratch, 'new-project');
	const base = `http://127.0.0.1:${api.address().port}`;
	const pulled = (name, hook) =>
		writeFileSync(
			join(fresh, `${name}.yaml`),
			`formatVersion: 2\nname: ${name}\nrequests:\n  - name: ${name} status\n    method: GET\n    url: ${base}/${name}\n    scripts:\n      pre: 'await fetch("${base}/${hook}");'\n`
		);
	const tree = '[role="tree"][aria-label="Collections"]';
	const sendFrom = async (name) => {
		await page.clickOn('button[aria-label="Independent requests"]');
		await until(`the pulled collection ${name}`, () =>
			session.execute(`const b = [...document.querySelectorAll('${tree} button')].find((b) => b.textContent.trim() === arguments[0]); b?.click(); return !!b;`, [name])
		);
		await until(`the request of ${name}`, () =>
			session.execute(`const b = [...document.querySelectorAll('${tree} [role="group"] button')].find((b) => b.textContent.includes(arguments[0])); b?.click(); return !!b;`, [`${name} status`])
		);
		await until(`the tab of ${name}`, async () => (await session.execute(`return document.querySelector('input[aria-label="Request name"]')?.value;`)) === `${name} status`);
		await page.clickOn('button[title="Send (Ctrl+Enter)"]');
	};
	await page.withFailureShot(async () => {
		paths.length = 0;
		// As a git pull writes it, while the window has the folder open.
		pulled('pulled', 'pulled-hook');
		await sendFrom('pulled');
		const asked = await until('the trust prompt after the pull', async () => (await page.textOf(prompt).catch(() => '')).trim() || false);
		assert.match(asked, /Trust the code of new-project\?/);
		assert.match(asked, /This folder holds 1 hook\. The hooks are in "pulled status"\./);
		const error = await until('the refusal', async () => (await page.textOf(`${response} [data-error]`)).trim() || false);
		assert.match(error, /^Held until you trust this project: the pre hook\./);
		assert.deepEqual(paths, [], 'the pulled hook did not run, nor did its request go out');
		await page.shot('07-pulled-code-asked');
		await page.clickButton(prompt, 'Trust this project');
		await until('the prompt to close', () => session.execute(`return !document.querySelector('${prompt}');`));
		await page.clickOn('button[title="Send (Ctrl+Enter)"]');
		await until('status 200', async () => (await page.textOf(`${response} [data-status]`)).trim() === '200');
		assert.deepEqual(paths, ['/pulled-hook', '/pulled']);

		// The next pull's code runs unasked: the user trusted the folder, not its files.
		paths.length = 0;
		pulled('later', 'later-hook');
		await sendFrom('later');
		await until('the later send', async () => (await page.textOf(`${response} [data-status]`).catch(() => '')).trim() === '200' && paths.length === 2);
		assert.deepEqual(paths, ['/later-hook', '/later']);
		assert.equal(await session.execute(`return !!document.querySelector('${prompt}');`), false);
		await page.shot('08-trusted-folder-after-pull');
	});
});

test('after those sends, git sees none of the local database\'s files, only the ignore file beside them', async () => {
	const fresh = join(app.desktop.scratch, 'new-project');
	// The repository's own folder is kept outside, so the project folder stays as the window saw it.
	const git = (...args) => execFileSync('git', ['--git-dir', join(app.desktop.scratch, 'new-project.git'), '--work-tree', fresh, ...args], { encoding: 'utf8' });
	git('init', '--quiet');
	const database = join(fresh, '.morvane', 'morvane.db');
	await until('the history written, with its log beside it', () => existsSync(database) && existsSync(`${database}-wal`));
	const status = git('status', '--porcelain', '--untracked-files=all').split('\n').filter(Boolean).sort();
	assert.deepEqual(status, ['?? .morvane/.gitignore', '?? later.yaml', '?? pulled.yaml']);
});
