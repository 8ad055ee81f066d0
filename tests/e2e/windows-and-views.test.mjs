// The window and its views in the real application: the Response popped out and docked back by
// its own window's close, asked by the page or by the window manager, the save key saving once from the form and from the request text, the
// mark and the interface font, a WAV body from a loopback server playing in the preview, and
// the open collection's environments offered beside the project's, and the body view's folds
// and find kept across a switch of editor tabs, with find offered on the Headers tab; request
// bodies, GraphQL queries and MCP arguments in the code editor with their languages.

import assert from 'node:assert/strict';
import { copyFileSync, mkdirSync, readFileSync, writeFileSync } from 'node:fs';
import { createServer } from 'node:http';
import { join } from 'node:path';
import { after, before, test } from 'node:test';
import { bookshopProject, startDesktop, artifactsDir, appCapabilities } from './support/desktop.mjs';
import { KEYS, pageSteps } from './support/page.mjs';
import { Session, until } from './support/webdriver.mjs';
import { requestWindowClose } from './support/x11.mjs';

const artifacts = artifactsDir('windows-and-views');

let desktop;
let session;
let page;
let folder;
let api;
let base;

// A quarter second of a 440 Hz tone as 8 kHz 16-bit mono PCM.
function toneWav() {
	const rate = 8000;
	const samples = rate / 4;
	const wav = Buffer.alloc(44 + samples * 2);
	wav.write('RIFF', 0);
	wav.writeUInt32LE(36 + samples * 2, 4);
	wav.write('WAVEfmt ', 8);
	wav.writeUInt32LE(16, 16);
	wav.writeUInt16LE(1, 20);
	wav.writeUInt16LE(1, 22);
	wav.writeUInt32LE(rate, 24);
	wav.writeUInt32LE(rate * 2, 28);
	wav.writeUInt16LE(2, 32);
	wav.writeUInt16LE(16, 34);
	wav.write('data', 36);
	wav.writeUInt32LE(samples * 2, 40);
	for (let i = 0; i < samples; i++) wav.writeInt16LE(Math.round(8000 * Math.sin((2 * Math.PI * 440 * i) / rate)), 44 + i * 2);
	return wav;
}

function startApi() {
	const server = createServer((req, res) => {
		if (req.url === '/book.json') {
			res.writeHead(200, { 'content-type': 'application/json', 'x-book-shelf': 'fiction' });
			return res.end(JSON.stringify({ title: 'Dune', author: { name: 'Frank Herbert', born: 1920 }, tags: ['fiction', 'classic'] }));
		}
		if (req.url === '/tone.wav') {
			res.writeHead(200, { 'content-type': 'audio/wav' });
			return res.end(toneWav());
		}
		res.writeHead(404).end();
	});
	return new Promise((done) => server.listen(0, '127.0.0.1', () => done(server)));
}

before(async () => {
	mkdirSync(artifacts, { recursive: true });
	api = await startApi();
	base = `http://127.0.0.1:${api.address().port}`;
	desktop = await startDesktop({ logDir: artifacts });
	session = await Session.create(desktop.driverUrl, appCapabilities);
	page = pageSteps(session, artifacts, 'views');
	await until('the page to hand its stores over', () => session.execute('return !!window.__MORVANE_E2E__;'));
	folder = join(desktop.scratch, 'shop');
	mkdirSync(folder, { recursive: true });
	await page.openProject('e2e-views', 'Shop API', folder);
});

after(async () => {
	await session?.delete().catch(() => {});
	await desktop?.stop();
	api?.closeAllConnections();
	api?.close();
});

// Runs `steps`, keeping a screenshot of the window as it was when one failed.
async function withFailureShot(steps) {
	try {
		await steps();
	} catch (error) {
		await page.shot('failure').catch(() => {});
		throw error;
	}
}

const windowHandles = () => session.windowHandles();

// Two ways a window is asked to close: the page's own window call, and the client message a
// window manager sends when its close button is pressed.
const closeWays = [
	['its own window call', () => session.execute(`window.webkit.messageHandlers.morvane.postMessage(JSON.stringify({ cmd: 'plugin:window|close', args: {} })); return true;`)],
	['the window manager', () => requestWindowClose(desktop.display, 'Morvane — Response')]
];

for (const [way, close] of closeWays) {
	test(`closing the detached Response by ${way} shows it docked again`, () =>
		withFailureShot(async () => {
			await page.clickOn('button[aria-label="New request"]');
			await page.openRegion('bottom panel', '[data-region="bottom"] [data-panel="response"]');
			const main = await session.windowHandle();
			await page.clickOn('button[aria-label="Open Response in its own window"]');
			await until('the panel window', async () => (await windowHandles()).length === 2);
			assert.match(await page.textOf('[data-region="bottom"]'), /Response is open in its own window\./);

			const panel = (await windowHandles()).find((h) => h !== main);
			await session.switchToWindow(panel);
			await page.visible('[data-panel-window="response"]');
			await page.shot(`01-response-window-${closeWays.findIndex(([w]) => w === way)}`);
			await close();
			await session.switchToWindow(main);
			await until('the panel window to close', async () => (await windowHandles()).length === 1);
			await page.visible('[data-region="bottom"] [data-panel="response"]');
			assert.doesNotMatch(await page.textOf('[data-region="bottom"]'), /open in its own window/);
			await page.shot(`02-response-docked-again-${closeWays.findIndex(([w]) => w === way)}`);
		}));
}

// Presses Ctrl with one key on whatever has the focus.
const ctrl = (key) =>
	session.command('POST', '/actions', {
		actions: [
			{
				type: 'key',
				id: 'keyboard',
				actions: [
					{ type: 'keyDown', value: '\uE009' },
					{ type: 'keyDown', value: key },
					{ type: 'keyUp', value: key },
					{ type: 'keyUp', value: '\uE009' }
				]
			}
		]
	});
const savedToasts = () =>
	session.execute(`return [...document.querySelectorAll('[data-sonner-toast]')].filter((t) => t.textContent.includes('Request saved')).length;`);
const savedUrls = () => [...readFileSync(join(folder, 'requests.yaml'), 'utf8').matchAll(/url: '?([^'\n]*)'?/g)].map((m) => m[1]);

test('Ctrl+S saves once from the request form and saves from the request text editor', () =>
	withFailureShot(async () => {
		await page.clickOn('button[aria-label="New request"]');
		await page.typeInto('input[aria-label="URL"]', 'https://api.example.test/once', { clear: true });
		await ctrl('s');
		await until('the save', async () => (await savedToasts()) >= 1);
		// A second save of the same new tab would append the request again.
		await new Promise((r) => setTimeout(r, 500));
		assert.equal(await savedToasts(), 1);
		assert.deepEqual(savedUrls(), ['https://api.example.test/once']);
		await page.shot('03-saved-once');

		await page.typeInto('input[aria-label="URL"]', '/edited');
		await session.execute(`[...document.querySelectorAll('[aria-label="Mode"] button')].find((b) => b.textContent === 'Editor').click();`);
		await session.click(await page.visible('[data-view="request-text"] .monaco-editor .view-lines'));
		await ctrl('s');
		await until('the save from the editor', async () => savedUrls()[0] === 'https://api.example.test/once/edited');
		assert.equal(savedUrls().length, 1);
		await page.shot('04-saved-from-editor');
	}));

test('the About view shows our mark and the interface uses the bundled Inter font', () =>
	withFailureShot(async () => {
		await page.clickOn('header button[aria-label="Settings"]');
		await page.clickButton('[data-view="settings"]', 'Updates');
		await page.clickButton('[data-view="settings"]', 'About…');
		const loaded = await until('the mark to load', () =>
			session.execute(`const img = document.querySelector('img[data-mark]'); return !!img && img.complete && img.naturalWidth > 0;`)
		);
		assert.equal(loaded, true);
		const font = await page.inPage(`
			await document.fonts.ready;
			await document.fonts.load('14px "Inter Variable"');
			return { used: getComputedStyle(document.body).fontFamily, loaded: [...document.fonts].some((f) => f.family.replace(/"/g, '') === 'Inter Variable' && f.status === 'loaded') };`);
		assert.match(font.used, /Inter Variable/);
		assert.equal(font.loaded, true);
		await page.shot('05-about-mark-and-font');
	}));

test('a WAV response opens on Preview and its audio loads', () =>
	withFailureShot(async () => {
		await page.inPage(`window.__policyViolations = []; document.addEventListener('securitypolicyviolation', (e) => window.__policyViolations.push(e.violatedDirective + ' ' + e.blockedURI));`);
		await page.clickOn('button[aria-label="New request"]');
		await page.typeInto('input[aria-label="URL"]', `${base}/tone.wav`, { clear: true });
		await page.clickOn('button[title="Send (Ctrl+Enter)"]');
		const audio = '[data-region="bottom"] [data-panel="response"] audio';
		await page.visible(audio);
		const state = await until('the audio to load its metadata', async () => {
			const s = await session.execute(`const a = document.querySelector(${JSON.stringify(audio)}); return a && a.readyState >= 1 ? { duration: a.duration, src: a.src.slice(0, 5) } : null;`);
			return s ?? false;
		});
		assert.equal(state.src, 'blob:');
		assert.ok(Math.abs(state.duration - 0.25) < 0.05, `duration ${state.duration}`);
		assert.deepEqual(await session.execute('return window.__policyViolations;'), []);
		await page.shot('06-wav-preview');
	}));

const panel = '[data-region="bottom"] [data-panel="response"]';
const editorTabs = () => session.execute(`return [...document.querySelectorAll('[data-region="tab-strip"] [role="tab"]')].length;`);
const activateEditorTab = (index) =>
	session.execute(`document.querySelectorAll('[data-region="tab-strip"] [role="tab"]')[arguments[0]].click(); return true;`, [index]);

test('the body view keeps its folds and find across a switch of editor tabs, and find works on Headers', () =>
	withFailureShot(async () => {
		await page.clickOn('button[aria-label="New request"]');
		const first = (await editorTabs()) - 1;
		await page.typeInto('input[aria-label="URL"]', `${base}/book.json`, { clear: true });
		await page.clickOn('button[title="Send (Ctrl+Enter)"]');
		// Found first: each query typed goes to its first match, and "f" is in the author's name.
		await page.clickOn(`${panel} button[title="Find in response"]`);
		await page.typeInto(`${panel} input[placeholder="Find in response…"]`, 'fiction');
		await until('the find count', async () => (await page.textOf(`${panel} [data-find-count]`)) === '1 of 1');
		// Going to the match unfolds what hides it; fold only once it is marked, or the unfold may come after.
		await until('the marked match', async () =>
			(await session.execute(`return [...document.querySelectorAll('${panel} mark')].some((m) => m.textContent === 'fiction');`)));
		// Clicked in one step: going to the match scrolls the rows, and a pointer click could straddle
		// their re-render.
		await session.execute(`document.querySelector('${panel} button[aria-label="Collapse author"]').click(); return true;`);
		await page.visible(`${panel} button[aria-label="Expand author"]`);

		// Another tab with its own response, then back.
		await page.clickOn('button[aria-label="New request"]');
		await page.typeInto('input[aria-label="URL"]', `${base}/tone.wav`, { clear: true });
		await page.clickOn('button[title="Send (Ctrl+Enter)"]');
		await page.visible(`${panel} audio`);
		assert.equal(await session.execute(`return !!document.querySelector('${panel} [data-find-bar]');`), false);
		await activateEditorTab(first);
		await page.visible(`${panel} button[aria-label="Expand author"]`);
		const kept = await session.execute(`return {
			query: document.querySelector('${panel} input[placeholder="Find in response…"]')?.value,
			count: document.querySelector('${panel} [data-find-count]')?.textContent,
			marked: [...document.querySelectorAll('${panel} mark')].map((m) => m.textContent)
		};`);
		assert.deepEqual(kept, { query: 'fiction', count: '1 of 1', marked: ['fiction'] });
		await page.shot('09-body-view-kept-across-tabs');

		// The Headers tab offers find too, over names and values.
		await page.clickOn(`${panel} [role="tab"][data-tab="headers"]`);
		await until('the header match', async () => (await page.textOf(`${panel} [data-find-count]`)) === '1 of 1');
		assert.deepEqual(await session.execute(`return [...document.querySelectorAll('${panel} [data-tab-content="headers"] mark')].map((m) => m.textContent);`), ['fiction']);
		await page.shot('10-find-on-headers');
	}));

// The response body's own menu, as the page-shell test reads the projects' one.
const openMenu = () =>
	session.execute(`const m = document.querySelector('[role="menu"]');
		if (!m) return null;
		const r = m.getBoundingClientRect();
		return { items: [...m.querySelectorAll('[role="menuitem"]')].map((i) => i.textContent.trim()), left: r.left, top: r.top };`);

test("the response body's menu opens where the pointer is, after every send, and copies the body", () =>
	withFailureShot(async () => {
		await page.clickOn('button[aria-label="New request"]');
		await page.typeInto('input[aria-label="URL"]', `${base}/book.json`, { clear: true });
		// The view is mounted anew with each reply, and its menu with it.
		for (const round of ['first', 'again']) {
			await page.clickOn('button[title="Send (Ctrl+Enter)"]');
			await page.visible(`${panel} [data-status]`);
			await page.visible(`${panel} [data-tab-content] pre`);
			const pointer = await session.execute(`const body = document.querySelector('${panel} [data-tab-content] pre');
				const r = body.getBoundingClientRect();
				const at = { x: Math.round(r.left + 20), y: Math.round(r.top + 6) };
				body.dispatchEvent(new MouseEvent('contextmenu', { bubbles: true, cancelable: true, button: 2, clientX: at.x, clientY: at.y }));
				return at;`);
			const shown = await until(`the menu (${round})`, openMenu);
			assert.deepEqual(shown.items, ['Copy selection', 'Pin selection to pinboard', 'Copy body']);
			assert.ok(Math.abs(shown.left - pointer.x) <= 2 && Math.abs(shown.top - pointer.y) <= 2, `menu at ${shown.left},${shown.top}, pointer at ${pointer.x},${pointer.y}`);
			if (round === 'first') {
				await page.press(KEYS.escape);
				await until('the menu closed', async () => (await openMenu()) === null);
			}
		}
		// What the page copies lands here; the private display has no clipboard owner to ask.
		await session.execute(`Object.defineProperty(navigator, 'clipboard', { configurable: true, value: { writeText: async (t) => { window.__copied = t; } } }); return true;`);
		await session.execute(`[...document.querySelectorAll('[role="menuitem"]')].find((e) => e.textContent.trim() === 'Copy body').click(); return true;`);
		const copied = await until('the body copied', () => session.execute('return window.__copied ?? null;'));
		assert.deepEqual(JSON.parse(copied), { title: 'Dune', author: { name: 'Frank Herbert', born: 1920 }, tags: ['fiction', 'classic'] });
		await until('the menu closed', async () => (await openMenu()) === null);
	}));

const editorLanguage = (scope) => session.execute(`return document.querySelector('${scope} [data-mode-id]')?.getAttribute('data-mode-id') ?? null;`);
const chooseProtocol = (value) =>
	session.execute(`const s = document.querySelector('select[aria-label="Protocol"]'); s.value = arguments[0]; s.dispatchEvent(new Event('change', { bubbles: true })); return true;`, [value]);

test('bodies, GraphQL queries and MCP arguments are edited in the code editor in their languages', () =>
	withFailureShot(async () => {
		// Clicks and keys in the editor leave nothing in the console and no unhandled rejection.
		await session.execute(`window.__editorNoise = [];
			const keep = (what) => window.__editorNoise.push(String(what?.stack ?? what?.message ?? what));
			for (const level of ['error', 'warn']) { const write = console[level].bind(console); console[level] = (...args) => { keep(args.map(String).join(' ')); write(...args); }; }
			window.addEventListener('unhandledrejection', (e) => keep(e.reason)); return true;`);
		await page.clickOn('button[aria-label="New request"]');
		await page.clickButton('[aria-label="Request sections"]', 'Body');
		await session.execute(`[...document.querySelectorAll('[aria-label="Body kind"] label')].find((l) => l.textContent.trim() === 'Text').querySelector('input').click(); return true;`);
		await page.typeInEditor('[data-editor="body"]', '{"title":"Dune"}');
		await until('the typed body', async () => (await page.editorText('[data-editor="body"]')) === '{"title":"Dune"}');
		assert.equal(await editorLanguage('[data-editor="body"]'), 'json');
		await page.shot('11-body-in-code-editor');
		await page.typeInto('input[list="content-types"]', 'application/xml', { clear: true });
		await until('the XML body', async () => (await editorLanguage('[data-editor="body"]')) === 'xml');
		await page.typeInto('input[list="content-types"]', 'text/plain', { clear: true });
		await until('the plain body', async () => (await editorLanguage('[data-editor="body"]')) === 'plaintext');

		await chooseProtocol('graphql');
		await until('the GraphQL query editor', async () => (await editorLanguage('[data-editor="graphql-query"]')) === 'graphql');
		await page.typeInEditor('[data-editor="graphql-query"]', 'query { books }');
		await until('the typed query', async () => (await page.editorText('[data-editor="graphql-query"]')) === 'query { books }');
		assert.equal(await editorLanguage('[data-editor="graphql-variables"]'), 'json');
		await page.shot('12-graphql-query');

		await chooseProtocol('mcp');
		await until('the MCP arguments editor', async () => (await editorLanguage('[data-editor="mcp-arguments"]')) === 'json');
		for (let i = 0; i < 3; i++) await page.clickOn('[data-editor="mcp-arguments"] .monaco-editor .view-lines');
		await page.shot('13-mcp-arguments');
		assert.deepEqual(await session.execute('return window.__editorNoise.filter((t) => /NotAllowed|clipboard|Cancel/i.test(t));'), []);
	}));

// Last: from here on new requests send with the open collection's defaults.
test("the open collection's environments are offered and the first one is in use until one is chosen", () =>
	withFailureShot(async () => {
		// A collection file that does not load is listed, greyed, with its reason: it is not "nothing".
		writeFileSync(join(folder, 'orders.yaml'), 'formatVersion: 2\nname: [unclosed\n');
		await session.refresh();
		await page.visible('button[title="Project menu"]');
		await page.clickOn('button[aria-label="Independent requests"]');
		const unreadable = '[role="tree"][aria-label="Collections"] [data-unreadable]';
		await page.visible(unreadable);
		assert.match(await page.textOf(unreadable), /^\s*orders\.yaml\s*Not loaded: invalid collection \S*orders\.yaml: \S/);
		assert.doesNotMatch(await page.textOf('[data-region="left"]'), /No collections in this folder yet/);
		await page.shot('06b-unreadable-collection');

		copyFileSync(bookshopProject(desktop, 'bookshop-source'), join(folder, 'bookshop.yaml'));
		await session.refresh();
		await page.visible('button[title="Project menu"]');
		await page.clickOn('button[aria-label="Independent requests"]');
		await until('the collection in the navigator', async () =>
			(await session.execute(`return [...document.querySelectorAll('[role="tree"][aria-label="Collections"] > li > button')].map((b) => b.textContent.trim());`)).includes('Bookshop')
		);
		await session.execute(`[...document.querySelectorAll('[role="tree"][aria-label="Collections"] > li > button')].find((b) => b.textContent.trim() === 'Bookshop').click(); return true;`);
		await until('the header to name the collection environment', async () => (await page.textOf('button[title="Environment"]')).trim() === 'local');

		await page.clickOn('button[title="Environment"]');
		const offered = await until('the environment menu', async () => {
			const items = await session.execute(`return [...document.querySelectorAll('[role="menuitem"]')].map((i) => i.textContent.trim());`);
			return items.length > 1 ? items : false;
		});
		assert.deepEqual(offered, ['local', 'staging', 'empty', 'Manage environments…']);
		assert.deepEqual(await page.inPage('return e2e.environments.activeVariables;'), { baseUrl: 'http://localhost:8080', bookId: '42' });
		await page.shot('07-collection-environments-offered');

		await session.execute(`[...document.querySelectorAll('[role="menuitem"]')].find((i) => i.textContent.trim() === 'Manage environments…').click(); return true;`);
		await until('the collection section', async () => (await page.textOf('[data-view="environments"]')).includes('From Bookshop (edited in its YAML)'));
		await page.shot('08-environments-view');

		// A project environment's rows say what each field holds, and each can be removed.
		const envView = '[data-view="environments"]';
		await page.clickButton(envView, 'Add');
		await page.clickButton(envView, 'Add variable');
		await page.clickButton(envView, 'Add variable');
		const fields = await session.execute(`return [...document.querySelectorAll('${envView} [data-env-row] input')].map((i) => [i.getAttribute('aria-label'), i.placeholder]);`);
		assert.deepEqual(fields, [
			['Variable name', 'name'], ['Value of the variable', 'value'],
			['Variable name', 'name'], ['Value of the variable', 'value']
		]);
		await page.typeInto(`${envView} [data-env-row="0"] input[aria-label="Variable name"]`, 'host');
		await page.typeInto(`${envView} [data-env-row="0"] input[placeholder="value"]`, 'localhost');
		await page.typeInto(`${envView} [data-env-row="1"] input[aria-label="Variable name"]`, 'token');
		await page.typeInto(`${envView} [data-env-row="1"] input[placeholder="value"]`, 'abc');
		await until('both variables', async () => JSON.stringify(await page.inPage('return e2e.environments.activeVariables;')) === '{"host":"localhost","token":"abc"}');
		await page.shot('08b-environment-rows');
		await page.clickOn(`${envView} button[aria-label="Remove variable token"]`);
		await until('the removed variable gone', async () => JSON.stringify(await page.inPage('return e2e.environments.activeVariables;')) === '{"host":"localhost"}');
		assert.equal(await session.execute(`return document.querySelectorAll('${envView} [data-env-row]').length;`), 1);

		// A secret saved from the add field is listed once, and the field is left for the next one.
		// This desktop has no session bus, so the default keychain save offers the encrypted file.
		const adding = `${envView} [data-secret-add]`;
		await page.typeInto(`${adding} input[placeholder="SECRET_NAME"]`, 'API_KEY');
		await page.clickButton(adding, 'Set value');
		await page.typeInto(`${adding} input[type="password"]`, 's3cret');
		await page.clickButton(adding, 'Save');
		const missing = await until('the keychain answer', async () =>
			(await session.execute(`return !!document.querySelector('${adding} [data-keychain-missing]');`)) ||
			(await session.execute(`return !!document.querySelector('${envView} [data-secret-row="API_KEY"]');`)) && 'saved'
		);
		if (missing === true) {
			assert.match(await page.textOf(`${adding} [data-keychain-missing]`), /^The keychain is not available on this desktop/);
			assert.doesNotMatch(await page.textOf(adding), /DBus|D-Bus|GDBus/);
			await page.shot('08c-keychain-missing');
			await page.clickButton(adding, 'Save to the encrypted file');
		}
		await until('the secret listed', () => session.execute(`return !!document.querySelector('${envView} [data-secret-row="API_KEY"]');`));
		await until('the add field emptied', async () => (await session.execute(`return document.querySelector('${adding} input[placeholder="SECRET_NAME"]').value;`)) === '');
		const shown = await session.execute(`return [...document.querySelectorAll('${envView} input[placeholder="SECRET_NAME"]')].filter((i) => i.value === 'API_KEY').length;`);
		assert.equal(shown, 1);
		await page.shot('08d-secret-saved');
	}));
