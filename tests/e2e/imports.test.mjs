// Imports in the real application: a curl command pasted into the import panel (opened from the
// Independent requests header) lands in requests.yaml with its shell variable as {{TOKEN}}, and
// the panel offers to add that variable to the active environment; the Box Postman collection
// lands there too, and a collection whose script publishes a variable a later request reads
// becomes a chain; a curl command pasted on the welcome area opens with {{TOKEN}}; a HAR with
// bearer tokens keeps them out of requests.yaml as project secrets; a Postman request with a bad
// method is skipped alone; a colleague's export whose collection bearer auth reads the token a
// script stores is wired whole, and its chain runs in the window, the login's password a secret;
// sent alone, that Login keeps the token its script stores for a later request of the project.

import assert from 'node:assert/strict';
import { existsSync, mkdirSync, readdirSync, readFileSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { createServer } from 'node:http';
import { fileURLToPath } from 'node:url';
import { after, before, test } from 'node:test';
import { KEYS } from './support/page.mjs';
import { until } from './support/webdriver.mjs';
import { openAppWindow } from './support/window.mjs';

let app;
let page;

before(async () => {
	app = await openAppWindow('imports', 'imports');
	page = app.page;
});

after(async () => {
	await app?.close();
});

test('a pasted curl command is imported into requests.yaml with our variable references', async () => {
	const folder = join(app.desktop.scratch, 'imports');
	mkdirSync(folder, { recursive: true });
	await page.openProject('e2e-imports', 'Imports', folder);
	await page.withFailureShot(async () => {
		// Opened from the palette while the navigator shows another section.
		await page.inPage('e2e.importDialog.show();');
		await page.typeInto('[data-testid="import-panel"] textarea', "curl -X POST 'https://api.test/items?x=1' -H \"Authorization: Bearer $TOKEN\" -d '{\"a\":1}'");
		await page.clickButton('[data-testid="import-panel"]', 'Import curl');
		await until('the status sentence', async () => (await page.textOf('[data-testid="import-panel"] [role="status"]')).includes('Imported 1 request from curl into requests.yaml.'));
		// The navigator shows the collection it went into, open on the imported request.
		await until('the imported request in sight', async () => /POST/.test(await page.textOf('[data-panel="navigator"] [role="tree"] [role="group"]')));
		assert.match(await page.textOf('[data-testid="import-panel"]'), /The active environment has no \{\{TOKEN\}\}/);
		await page.shot('curl-imported');
		const file = [join(folder, 'requests.yaml'), join(folder, '.morvane', 'requests.yaml')].find((f) => existsSync(f));
		assert.ok(file, 'requests.yaml was written');
		const saved = readFileSync(file, 'utf8');
		assert.match(saved, /Bearer \{\{TOKEN\}\}/);
		assert.match(saved, /url: https:\/\/api\.test\/items/);
		assert.match(saved, /method: POST/);
	});
});

/** Answers the next import file dialog with `path`, as the user would pick it. */
const pickNext = (path) => page.inPage('e2e.importDialog.pick = async () => args[0];', [path]);

test('the Box collection lands in requests.yaml, and a published variable becomes a chain', async () => {
	const folder = join(app.desktop.scratch, 'postman');
	mkdirSync(folder, { recursive: true });
	const box = fileURLToPath(new URL('../../../shared/testdata/postman/transformer-v2.1-box.postman_collection.json', import.meta.url));
	const login = join(app.desktop.scratch, 'Login flow.json');
	writeFileSync(
		login,
		JSON.stringify({
			info: { name: 'Login flow', schema: 'https://schema.getpostman.com/json/collection/v2.1.0/collection.json' },
			item: [
				{ name: 'Log in', request: { method: 'POST', url: '{{base}}/login' }, event: [{ listen: 'test', script: { exec: ['const j = pm.response.json();', "pm.environment.set('token', j.token);"] } }] },
				{ name: 'Me', request: { method: 'GET', url: '{{base}}/me', header: [{ key: 'Authorization', value: 'Bearer {{token}}' }] } }
			]
		})
	);
	await page.openProject('e2e-postman', 'Postman', folder);
	await page.withFailureShot(async () => {
		await page.clickOn('button[aria-label="Independent requests"]');
		await page.clickOn('[data-panel="navigator"] button[aria-label="Import requests…"]');
		await pickNext(box);
		await page.clickButton('[data-testid="import-panel"]', 'Import Postman…');
		await until('the Box status', async () =>
			(await page.textOf('[data-testid="import-panel"] [role="status"]')).includes('Imported 92 requests from transformer-v2.1-box.postman_collection.json.')
		);
		const file = [join(folder, 'requests.yaml'), join(folder, '.morvane', 'requests.yaml')].find((f) => existsSync(f));
		assert.ok(file, 'requests.yaml was written');
		// The requests are the outermost named list items; bodies and parts nest deeper.
		const indents = [...readFileSync(file, 'utf8').matchAll(/^( *)- name: /gm)].map((m) => m[1].length);
		assert.equal(indents.filter((n) => n === Math.min(...indents)).length, 92);

		await pickNext(login);
		await page.clickButton('[data-testid="import-panel"]', 'Import Postman…');
		await until('the chain sentence', async () =>
			(await page.textOf('[data-testid="import-panel"] [role="status"]')).includes('Wired 1 variable into the chain "Login flow".')
		);
		await page.shot('postman-chain');
		const chains = join(folder, '.morvane', 'chains');
		const chain = readdirSync(chains).find((f) => f.startsWith('Login'));
		assert.ok(chain, 'the chain file was written');
		const text = readFileSync(join(chains, chain), 'utf8');
		assert.match(text, /log-in-0/);
		assert.match(text, /me-1/);
		assert.match(text, /var: token/);
	});
});

test('a curl command pasted on the welcome area opens with {{TOKEN}} where bash expands it and names the variable in a toast', async () => {
	const folder = join(app.desktop.scratch, 'paste');
	mkdirSync(folder, { recursive: true });
	await page.openProject('e2e-paste', 'Paste', folder);
	await page.withFailureShot(async () => {
		await page.visible('[data-view="welcome"]');
		await page.inPage(
			`const data = new DataTransfer();
			data.setData('text/plain', args[0]);
			window.dispatchEvent(new ClipboardEvent('paste', { clipboardData: data }));`,
			// bash expands $TOKEN in double quotes and leaves ${CHANNEL} in single quotes alone.
			[`curl "https://api.test/me?token=$TOKEN" -H 'X-Template: \${CHANNEL}'`]
		);
		await until('the toast naming the variable', async () => (await page.textOf('body')).includes('Found a shell variable in the command: {{TOKEN}}.'));
		// The query stays in the URL as written, so the reference is read there.
		await until('the opened request with {{TOKEN}}', () =>
			app.session.execute(
				`const region = document.querySelector('[data-region="editor"]');
				const values = [...(region?.querySelectorAll('input') ?? [])].map((i) => i.value);
				return values.includes('https://api.test/me?token={{TOKEN}}');`
			)
		);
		await page.shot('paste-opened');
	});
});

/** The texts of the toasts on screen now. */
const toasts = () => app.session.execute(`return [...document.querySelectorAll('[data-sonner-toast]')].map((t) => t.textContent);`);

test('a HAR whose requests carry bearer tokens keeps them out of requests.yaml', async () => {
	const folder = join(app.desktop.scratch, 'har-secrets');
	mkdirSync(folder, { recursive: true });
	// Made up here in a token's published shape, built from parts so it reads as no live credential.
	const jwt = (n) => ['eyJhbGciOiJIUzI1NiJ9', `eyJzdWIiOiJ1c2VyLSR7bn0ifQ${n}`, `c2lnbmF0dXJlLXBhcnQt${n}Zm9v`].join('.');
	const entry = (url, headers) => ({ request: { method: 'GET', url, httpVersion: 'HTTP/1.1', headers, queryString: [], cookies: [] } });
	const har = join(app.desktop.scratch, 'tokens.har');
	writeFileSync(
		har,
		JSON.stringify({
			log: {
				version: '1.2',
				creator: { name: 'e2e', version: '1' },
				entries: [
					entry('https://api.test/me', [{ name: 'Authorization', value: `Bearer ${jwt(1)}` }]),
					entry('https://api.test/orders', [{ name: 'Authorization', value: `Bearer ${jwt(2)}` }]),
					entry('https://api.test/health', [{ name: 'Accept', value: 'application/json' }]),
					entry('https://api.test/cart', [{ name: 'Authorization', value: `Bearer ${jwt(3)}` }])
				]
			}
		})
	);
	await page.openProject('e2e-har-secrets', 'HAR secrets', folder);
	await page.withFailureShot(async () => {
		await page.clickOn('button[aria-label="Independent requests"]');
		await page.clickOn('[data-panel="navigator"] button[aria-label="Import requests…"]');
		await pickNext(har);
		await page.clickButton('[data-testid="import-panel"]', 'Import HAR…');
		await until('the HAR status', async () => (await page.textOf('[data-testid="import-panel"] [role="status"]')).includes('Imported 4 requests from tokens.har into requests.yaml.'));
		// Each token is a project secret the request's inline auth reads; the notes name them.
		await until('the notes', async () => (await page.textOf('[data-testid="import-panel"]')).includes('`har-bearer-3`'));
		const file = [join(folder, 'requests.yaml'), join(folder, '.morvane', 'requests.yaml')].find((f) => existsSync(f));
		assert.ok(file, 'requests.yaml was written');
		const saved = readFileSync(file, 'utf8');
		for (const n of [1, 2, 3]) assert.ok(!saved.includes(jwt(n)), `token ${n} is not in requests.yaml`);
		assert.match(saved, /valueRef: har-bearer-2/);
		await page.shot('har-secrets-kept');
		assert.equal((await toasts()).filter((t) => /possible secret/.test(t)).length, 0);
	});
});

test('a Postman request with a method we cannot send is skipped with its note, and the rest is saved', async () => {
	const folder = join(app.desktop.scratch, 'bad-method');
	mkdirSync(folder, { recursive: true });
	const collection = join(app.desktop.scratch, 'Shop.postman_collection.json');
	writeFileSync(
		collection,
		JSON.stringify({
			info: { name: 'Shop', schema: 'https://schema.getpostman.com/json/collection/v2.1.0/collection.json' },
			item: [
				{ name: 'List items', request: { method: 'GET', url: 'https://api.test/items' } },
				{ name: 'Brew', request: { method: 'BREW', url: 'https://api.test/pot' } },
				{ name: 'Add item', request: { method: 'POST', url: 'https://api.test/items', body: { mode: 'raw', raw: '{"a":1}' } } }
			]
		})
	);
	await page.openProject('e2e-bad-method', 'Bad method', folder);
	await page.withFailureShot(async () => {
		await page.clickOn('button[aria-label="Independent requests"]');
		await page.clickOn('[data-panel="navigator"] button[aria-label="Import requests…"]');
		await pickNext(collection);
		await page.clickButton('[data-testid="import-panel"]', 'Import Postman…');
		await until('the Shop status', async () =>
			(await page.textOf('[data-testid="import-panel"] [role="status"]')).includes('Imported 2 requests from Shop.postman_collection.json.')
		);
		assert.ok((await page.textOf('[data-testid="import-panel"]')).includes('Brew: unsupported HTTP method `BREW`, request skipped.'));
		await page.shot('postman-bad-method');
		const file = [join(folder, 'requests.yaml'), join(folder, '.morvane', 'requests.yaml')].find((f) => existsSync(f));
		assert.ok(file, 'requests.yaml was written');
		const items = [...readFileSync(file, 'utf8').matchAll(/^( *)- name: (.*)$/gm)].map((m) => [m[1].length, m[2].replace(/^['"]|['"]$/g, '')]);
		const outermost = Math.min(...items.map(([indent]) => indent));
		assert.deepEqual(items.filter(([indent]) => indent === outermost).map(([, name]) => name), ['List items', 'Add item']);
	});
});

/** A loopback API whose /login answers `token`; `seen` lists each request with its Authorization. */
async function loginApi(token) {
	const seen = [];
	const api = createServer((req, res) => {
		seen.push(`${req.method} ${req.url} ${req.headers.authorization ?? '-'}`);
		res.writeHead(200, { 'content-type': 'application/json' }).end(req.url === '/login' ? JSON.stringify({ token }) : '{"ok":true}');
	});
	await new Promise((done) => api.listen(0, '127.0.0.1', done));
	return { seen, api, base: `http://127.0.0.1:${api.address().port}` };
}

/** Imports the Postman file `file` from the Independent requests header, once the status says `done`. */
async function importPostmanFile(file, done) {
	await page.clickOn('button[aria-label="Independent requests"]');
	await page.clickOn('[data-panel="navigator"] button[aria-label="Import requests…"]');
	await pickNext(file);
	await page.clickButton('[data-testid="import-panel"]', 'Import Postman…');
	await until('the import status', async () => (await page.textOf('[data-testid="import-panel"] [role="status"]')).includes(done));
}

test("a collection whose bearer auth reads the token Login's script stores is wired into a chain that runs", async () => {
	const { seen, api, base } = await loginApi('tok-777');
	const folder = join(app.desktop.scratch, 'colleague');
	mkdirSync(folder, { recursive: true });
	const file = join(app.desktop.scratch, 'Shop API.json');
	const read = (name, path) => ({ name, request: { method: 'GET', url: `${base}${path}` } });
	writeFileSync(
		file,
		JSON.stringify({
			info: { name: 'Shop API', schema: 'https://schema.getpostman.com/json/collection/v2.1.0/collection.json' },
			auth: { type: 'bearer', bearer: [{ key: 'token', value: '{{token}}', type: 'string' }] },
			item: [
				{
					name: 'Login',
					request: {
						method: 'POST',
						url: `${base}/login`,
						auth: { type: 'basic', basic: [{ key: 'username', value: 'client' }, { key: 'password', value: 'client-pass-9' }] }
					},
					event: [{ listen: 'test', script: { exec: ['pm.collectionVariables.set("token", pm.response.json().token);'] } }]
				},
				read('Me', '/me'),
				read('Orders', '/orders'),
				read('Items', '/items')
			]
		})
	);
	await page.openProject('e2e-colleague', 'Colleague', folder);
	try {
		await page.withFailureShot(async () => {
			await importPostmanFile(file, 'Wired 1 variable into the chain "Shop API".');
			assert.doesNotMatch(await page.textOf('[data-testid="import-panel"]'), /nothing later reads/);
			await page.shot('colleague-imported');
			await page.press(KEYS.escape);
			await until('the import panel to close', async () => !(await page.inPage("return !!document.querySelector('[data-testid=\"import-panel\"]');")));

			await page.clickOn('button[aria-label="Chains"]');
			await page.clickButton('[data-region="left"]', 'Shop API');
			const editor = '[data-testid="chains-view"]';
			await until('the chain checked', () =>
				page.inPage(`return [...document.querySelectorAll(args[0] + ' button')].some((b) => b.textContent.trim() === 'Run all' && !b.disabled);`, [editor])
			);
			await page.clickButton(editor, 'Run all');
			const events = await until('the run to finish', async () => {
				const text = await page.textOf('[data-testid="chain-tab-events"]');
				return text.includes('Run finished') && text;
			});
			await page.shot('colleague-chain-ran');
			assert.match(events, /Run finished · 4 of 4 steps passed/);
			assert.deepEqual(seen, [
				`POST /login Basic ${Buffer.from('client:client-pass-9').toString('base64')}`,
				'GET /me Bearer tok-777',
				'GET /orders Bearer tok-777',
				'GET /items Bearer tok-777'
			]);
		});
	} finally {
		api.close();
	}
});

test("Login sent alone keeps the token its script stores, and a request sent after it carries it", async () => {
	const { seen, api, base } = await loginApi('tok-alone-5');
	const folder = join(app.desktop.scratch, 'alone');
	mkdirSync(folder, { recursive: true });
	const file = join(app.desktop.scratch, 'Alone API.json');
	writeFileSync(
		file,
		JSON.stringify({
			info: { name: 'Alone API', schema: 'https://schema.getpostman.com/json/collection/v2.1.0/collection.json' },
			item: [
				{
					name: 'Login',
					request: { method: 'POST', url: `${base}/login` },
					event: [{ listen: 'test', script: { exec: ['pm.environment.set("token", pm.response.json().token);'] } }]
				},
				{ name: 'Me', request: { method: 'GET', url: `${base}/me`, header: [{ key: 'Authorization', value: 'Bearer {{token}}' }] } }
			]
		})
	);
	await page.openProject('e2e-alone', 'Alone', folder);
	const tree = '[data-panel="navigator"] [role="tree"]';
	const open = (name) =>
		until(`the ${name} row`, () =>
			page.inPage(
				`const row = [...document.querySelectorAll(args[0] + ' [role="treeitem"]')].find((r) => !r.querySelector('[role="treeitem"]') && r.textContent.trim().endsWith(args[1]));
				if (!row) return false;
				row.querySelector('button').click();
				return true;`,
				[tree, name]
			)
		);
	const send = async (count) => {
		await page.clickOn('button[title="Send (Ctrl+Enter)"]');
		await until('the send at the server', () => seen.length >= count);
	};
	try {
		await page.withFailureShot(async () => {
			await importPostmanFile(file, 'Imported 2 requests');
			await page.press(KEYS.escape);
			await until('the import panel to close', async () => !(await page.inPage("return !!document.querySelector('[data-testid=\"import-panel\"]');")));

			await open('Login');
			await send(1);
			await until('the stored token in the console', async () => {
				await page.inPage(`const tab = [...document.querySelectorAll('[role="tab"]')].find((t) => t.textContent.trim().startsWith('Console')); tab?.click(); return true;`);
				return (await page.inPage(`return document.querySelector('[data-console="stored"]')?.textContent ?? '';`)).includes('{{token}}');
			});
			await page.shot('alone-login-stored');
			await open('Me');
			await until('the Me tab in front', () => page.inPage(`return [...document.querySelectorAll('input')].some((i) => i.value.endsWith('/me'));`));
			await send(2);
			assert.deepEqual(seen, ['POST /login -', 'GET /me Bearer tok-alone-5']);
			// The environments view names what was stored and by which request, not its value.
			await page.inPage(`[...document.querySelectorAll('button')].find((b) => b.textContent.trim() === 'Environments').click(); return true;`);
			// The list can stand before its rows are filled in: wait for the row itself.
			const listed = await until('the stored variables listed', async () => {
				const text = await page.inPage(`return document.querySelector('[data-run-variables]')?.textContent ?? '';`);
				return /\{\{token\}\}\s*from Login/.test(text) ? text : null;
			});
			assert.match(listed, /\{\{token\}\}\s*from Login/);
			assert.doesNotMatch(listed, /tok-alone-5/);
			await page.shot('alone-stored-listed');
			const saved = readdirSync(folder).filter((f) => f.endsWith('.yaml')).map((f) => readFileSync(join(folder, f), 'utf8')).join('\n');
			assert.doesNotMatch(saved, /tok-alone-5/);
		});
	} finally {
		api.close();
	}
});
