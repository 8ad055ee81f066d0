// An edit is never dropped without the user's word: a tab shows at once that another program
// changed its file, and Save asks which copy to keep; switching a window to another project, by
// Ctrl+O or from the project menu, asks about each tab with edits (save, leave it, cancel), and so
// does closing the window, through the native close road.

import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import { mkdirSync, readFileSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { after, before, test } from 'node:test';
import { KEYS } from './support/page.mjs';
import { until } from './support/webdriver.mjs';
import { openAppWindow } from './support/window.mjs';
import { requestWindowClose, windowTitles } from './support/x11.mjs';

let app;
let alpha;
let beta;

function writeFolder(name) {
	const folder = join(app.desktop.scratch, name);
	mkdirSync(folder, { recursive: true });
	writeFileSync(join(folder, 'api.yaml'), ['formatVersion: 2', 'name: Api', 'requests:', '  - name: Ping', '    method: GET', '    url: http://127.0.0.1:9/ping', ''].join('\n'));
	return folder;
}

before(async () => {
	app = await openAppWindow('unsaved-tabs', 'unsaved');
	alpha = writeFolder('alpha');
	beta = writeFolder('beta');
	await app.page.openProject('e2e-alpha', 'alpha', alpha);
	// beta was opened before, so switching to it asks nothing about trust.
	await app.page.inPage(`await e2e.invoke('project_trust_set', { workspaceDir: args[0], trusted: true });`, [beta]);
});

after(() => app?.close());

const tree = '[data-panel="navigator"] [role="tree"]';
const projectName = () => app.session.execute(`return document.querySelector('button[title="Project menu"]')?.textContent.trim();`);
const tabTitles = () => app.session.execute(`return [...document.querySelectorAll('[data-region="tab-strip"] [role="tab"]')].map((t) => t.textContent.trim());`);
const questions = () => app.page.questions();

async function openPing() {
	const { page, session } = app;
	await page.clickOn('button[aria-label="Independent requests"]');
	await until('the request Ping', async () => {
		const found = await session.execute(`const b = [...document.querySelectorAll('${tree} [role="group"] button')].find((b) => b.textContent.includes('Ping')); b?.click(); return !!b;`);
		if (!found) await page.clickButton(tree, 'Api');
		return found;
	});
	await page.visible('input[aria-label="URL"]');
}

test("a write by another program under an edited tab marks it at once, and Save offers the file's copy back", async () => {
	const { page, session } = app;
	await page.withFailureShot(async () => {
		await openPing();
		await page.typeInto('input[aria-label="URL"]', 'http://127.0.0.1:9/ping/mine', { clear: true });
		const file = join(alpha, 'api.yaml');
		writeFileSync(file, readFileSync(file, 'utf8').replace('url: http://127.0.0.1:9/ping', 'url: http://127.0.0.1:9/ping/theirs'));
		await page.visible('[data-region="tab-strip"] [role="tab"][aria-selected="true"] [data-changed-on-disk]');
		await page.shot('00-marked');
		// Both changed the URL: no keeping both; the file's copy is taken back.
		await page.answerChoices([1]);
		await page.press(KEYS.ctrl, 's');
		await until('the question', async () => (await questions()).length === 1);
		assert.match((await questions())[0], /^"Ping" changed in its file since this tab opened it .*Both changed the same field\.$/);
		await until("the file's copy in the tab", async () => (await session.execute(`return document.querySelector('input[aria-label="URL"]').value;`)) === 'http://127.0.0.1:9/ping/theirs');
		assert.equal(await session.execute(`return !!document.querySelector('[data-changed-on-disk]');`), false);
		assert.match(readFileSync(file, 'utf8'), /ping\/theirs/);
	});
});

test('switching projects and closing the window ask about unsaved tabs, and keep them when told to', async () => {
	const { page, session } = app;
	await page.withFailureShot(async () => {
		await openPing();
		await page.typeInto('input[aria-label="URL"]', 'http://127.0.0.1:9/ping/edited', { clear: true });
		await page.clickOn('button[title="New request (Ctrl+N)"]').catch(() => page.inPage('e2e.tabs.newRequest();'));
		await page.typeInto('input[aria-label="URL"]', 'http://127.0.0.1:9/draft', { clear: true });
		await until('two tabs', async () => (await tabTitles()).length === 2);

		// Cancelled: the project and both tabs stay, edits and all.
		await page.answerChoices([2]);
		await app.openFolder(beta);
		await until('the question', async () => (await questions()).length === 1);
		assert.deepEqual(await questions(), ['"Ping" isn\'t saved. Switch projects without saving?']);
		assert.equal(await projectName(), 'alpha');
		assert.deepEqual(await tabTitles(), ['Ping', 'New request']);
		await page.shot('01-switch-cancelled');

		// The edited request saved, the draft let go: beta opens, and alpha's file has the edit.
		await page.answerChoices([0, 1]);
		await app.openFolder(beta);
		await until('beta to open', async () => (await projectName()) === 'beta');
		assert.deepEqual(await questions(), ['"Ping" isn\'t saved. Switch projects without saving?', '"New request" isn\'t saved. Switch projects without saving?']);
		assert.match(readFileSync(join(alpha, 'api.yaml'), 'utf8'), /url: http:\/\/127\.0\.0\.1:9\/ping\/edited/);
		assert.deepEqual(await tabTitles(), []);
		await page.shot('02-beta-opened');

		// Back to alpha from the project menu, with an edit in beta: cancelled, beta stays.
		await openPing();
		await page.typeInto('input[aria-label="URL"]', 'http://127.0.0.1:9/ping/beta', { clear: true });
		await page.answerChoices([null]);
		await page.clickOn('button[title="Project menu"]');
		await until('the switch item', () =>
			session.execute(`const i = [...document.querySelectorAll('[role="menuitem"]')].find((e) => e.textContent.trim() === 'alpha'); i?.click(); return !!i;`)
		);
		await until('the question', async () => (await questions()).length === 1);
		assert.equal(await projectName(), 'beta');
		assert.equal(await session.execute(`return document.querySelector('input[aria-label="URL"]').value;`), 'http://127.0.0.1:9/ping/beta');
		await page.shot('03-back-cancelled');

		// The window asked to close as a window manager does: the native question is dismissed, and
		// the window stays with its tab.
		await page.answerChoices(null);
		const before = await windowTitles(app.desktop.display);
		await requestWindowClose(app.desktop.display, 'Morvane');
		const asked = await until('the native question', async () => {
			const now = await windowTitles(app.desktop.display);
			return now.length > before.length ? now : null;
		}, 15_000);
		assert.equal(asked.filter((t) => t === 'Morvane').length, before.filter((t) => t === 'Morvane').length + 1, asked.join());
		// The native question is outside the page: the whole display is taken.
		spawnSync('import', ['-display', app.desktop.display, '-window', 'root', join(app.artifacts, 'unsaved-04-close-question.png')], { stdio: 'ignore' });
		await requestWindowClose(app.desktop.display, 'Morvane');
		await until('the question to close', async () => (await windowTitles(app.desktop.display)).length === before.length, 15_000);
		assert.deepEqual(await tabTitles(), ['Ping']);
		assert.match(readFileSync(join(beta, 'api.yaml'), 'utf8'), /url: http:\/\/127\.0\.0\.1:9\/ping\n/);
		await page.shot('05-close-dismissed');

		// Let go: the window closes.
		await page.answerChoices([1]);
		await requestWindowClose(app.desktop.display, 'Morvane');
		await until('the window to close', async () => !(await windowTitles(app.desktop.display).catch(() => [])).includes('Morvane'), 15_000);
	});
});
