// Saves carry the version the window showed: a collection written by another window between this
// window's read and its write keeps both changes, an auth provider written on disk after the
// editor read it is saved over only when the user says so, and of two windows saving the one
// provider both showed, the second asks.

import assert from 'node:assert/strict';
import { appendFileSync, mkdirSync, readFileSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { after, before, test } from 'node:test';
import { KEYS } from './support/page.mjs';
import { until } from './support/webdriver.mjs';
import { openAppWindow, openSecondWindow } from './support/window.mjs';

let app;
let page;
let folder;
const editor = '[data-view="auth"]';
const clientId = `${editor} [aria-label="Client ID"]`;
const providerFile = () => join(folder, '.morvane', 'auth', 'Staff.yaml');

before(async () => {
	app = await openAppWindow('stamped-saves', 'stamps');
	page = app.page;
	folder = join(app.desktop.scratch, 'stamps');
	mkdirSync(join(folder, '.morvane', 'auth'), { recursive: true });
	writeFileSync(
		join(folder, 'requests.yaml'),
		['formatVersion: 2', 'name: Shop', 'requests:', '  - name: List', '    method: GET', '    url: http://127.0.0.1:9/list', ''].join('\n')
	);
	writeFileSync(providerFile(), 'name: Staff\nkind: oauth2\noauth:\n  grant: clientCredentials\n  tokenUrl: http://127.0.0.1:9/token\n  clientId: saved-client\n');
	await page.openProject('e2e-stamps', 'Stamps', folder);
});

after(() => app?.close());


test('a collection written by another window between the read and the write of a save keeps both changes', async () => {
	await page.withFailureShot(async () => {
		const file = join(folder, 'requests.yaml');
		await page.inPage(`const c = await e2e.invoke('read_collection', { path: args[0] }); e2e.tabs.openCollectionRequest(args[0], 0, c.requests[0]);`, [file]);
		await page.typeInto('input[aria-label="URL"]', 'http://127.0.0.1:9/mine', { clear: true });
		// Just before this window writes, another one saves a request of its own into the version
		// both read; the native side takes the two writes in the order they were sent.
		await page.inPage(
			`const [dir, file] = args;
			const scan = e2e.collections.beforeWrite;
			const read = JSON.parse(JSON.stringify(e2e.collections.loaded[file] ?? (await e2e.invoke('read_collection', { path: file }))));
			e2e.collections.beforeWrite = (collection, path, from) => {
				e2e.collections.beforeWrite = scan;
				const theirs = { ...read, requests: [...read.requests, { name: 'Theirs', method: 'GET', url: 'http://127.0.0.1:9/theirs' }] };
				void e2e.invoke('write_collection', { workspaceDir: dir, name: 'requests.yaml', collection: theirs });
				scan(collection, path, from);
			};`,
			[folder, file]
		);
		await page.press(KEYS.ctrl, 's');
		await until('the save', () => readFileSync(file, 'utf8').includes('/mine'));
		const text = readFileSync(file, 'utf8');
		assert.match(text, /name: Theirs/);
		assert.doesNotMatch(text, /url: http:\/\/127\.0\.0\.1:9\/list/);
		await page.shot('01-both-kept');
	});
});

test('an auth provider written on disk after the editor read it is saved over only when the user says so', async () => {
	await page.withFailureShot(async () => {
		await page.clickOn('[data-panel="navigator"] button[aria-label="Auth providers"]');
		await page.clickButton('[data-region="left"]', 'Staff');
		await until('the provider editor', () => page.visible(clientId));
		await page.typeInto(clientId, '-mine');
		appendFileSync(providerFile(), '  scopes: [from-another-program]\n');
		const theirs = readFileSync(providerFile(), 'utf8');

		await page.answerQuestions(false);
		await page.clickButton(editor, 'Save');
		await until('the question', async () => (await page.questions()).length === 1);
		assert.match((await page.questions())[0], /^The auth provider "Staff" changed on disk since this window read it .*Save this window's copy over it\?$/);
		await until('the refusal said', async () => (await page.textOf('[data-sonner-toaster]')).includes('Not saved: The auth provider "Staff" keeps the copy on disk'));
		assert.equal(readFileSync(providerFile(), 'utf8'), theirs);
		assert.equal(await app.session.execute('return document.querySelector(arguments[0]).value;', [clientId]), 'saved-client-mine');
		await page.shot('02-kept-on-disk');

		await page.answerQuestions(true);
		await page.clickButton(editor, 'Save');
		await until('saved over it', () => readFileSync(providerFile(), 'utf8').includes('saved-client-mine'));
		assert.equal((await page.questions()).length, 1);
	});
});

test('of two windows saving the provider both showed, the second asks', async () => {
	const { session } = app;
	await page.withFailureShot(async () => {
		const first = await session.windowHandle();
		const second = await openSecondWindow(session, page, 'Stamps');
		await page.clickOn('[data-panel="navigator"] button[aria-label="Auth providers"]');
		await page.clickButton('[data-region="left"]', 'Staff');
		await until('the provider editor', () => page.visible(clientId));
		await page.typeInto(clientId, '-second', { clear: true });
		await page.answerQuestions(false);

		// The first window, which showed the same version, saves first.
		await session.switchToWindow(first);
		await page.typeInto(clientId, '-first', { clear: true });
		await page.answerQuestions(false);
		await page.clickButton(editor, 'Save');
		await until('the first save', () => readFileSync(providerFile(), 'utf8').includes('clientId: -first'));
		assert.deepEqual(await page.questions(), []);

		await session.switchToWindow(second);
		await page.clickButton(editor, 'Save');
		await until('the question', async () => (await page.questions()).length === 1);
		assert.match(readFileSync(providerFile(), 'utf8'), /clientId: -first/);
		await page.shot('03-second-window-asks');
		await session.switchToWindow(first);
	});
});
