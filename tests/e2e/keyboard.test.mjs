// The keyboard alone: Ctrl+O opens a folder from the projects screen, where a newcomer starts;
// every control Tab reaches on the welcome card and in the request editor shows its focus; the
// chain's request picker answers the arrows and Enter, its filters take the arrows but not Enter;
// a new variable's row takes the focus.

import assert from 'node:assert/strict';
import { mkdirSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { after, before, test } from 'node:test';
import { KEYS } from './support/page.mjs';
import { until } from './support/webdriver.mjs';
import { openAppWindow } from './support/window.mjs';

let app;
let folder;

before(async () => {
	app = await openAppWindow('keyboard', 'keys');
	folder = join(app.desktop.scratch, 'first');
	mkdirSync(folder, { recursive: true });
	writeFileSync(join(folder, 'api.yaml'), ['formatVersion: 2', 'name: Api', 'requests:', '  - name: Ping', '    method: GET', '    url: http://127.0.0.1:9/ping', '  - name: Pong', '    method: GET', '    url: http://127.0.0.1:9/pong', ''].join('\n'));
});

after(() => app?.close());

const KEY = { tab: '\uE004', down: '\uE015', right: '\uE014', left: '\uE012' };

/** The focused element, and whether it draws a ring or an outline the user can see. */
const focused = () =>
	app.session.execute(`const el = document.activeElement; const s = getComputedStyle(el);
		return { label: (el.getAttribute('aria-label') || el.textContent).trim().slice(0, 40), tag: el.tagName,
			shows: (s.outlineStyle !== 'none' && parseFloat(s.outlineWidth) > 0) || s.boxShadow !== 'none' };`);

const projectName = () => app.session.execute(`return document.querySelector('button[title="Project menu"]')?.textContent.trim() ?? null;`);

test('Ctrl+O on the projects screen opens a folder as a project', async () => {
	const { page } = app;
	await page.withFailureShot(async () => {
		await until('the projects screen', async () => (await page.textOf('[data-mode="main"]')).includes('Open folder'));
		assert.equal(await projectName(), null);
		await page.shot('01-projects-screen');
		await app.openFolder(folder, () => page.press(KEYS.ctrl, 'o'));
		await until('the project to open', async () => (await projectName()) === 'first');
		await page.clickButton('[data-testid="trust-prompt"]', 'Trust this project');
		await until('the prompt to close', async () => !(await app.session.execute(`return !!document.querySelector('[data-testid="trust-prompt"]');`)));
	});
});

test('Tab walks the welcome card and the request editor, each stop showing its focus', async () => {
	const { page } = app;
	await page.withFailureShot(async () => {
		await until('the welcome card', async () => (await page.textOf('[data-view="welcome"]')).includes('New request'));
		await page.inPage(`document.querySelector('[data-view="welcome"] button').focus();`);
		const walked = [];
		for (let i = 0; i < 4; i++) {
			walked.push(await focused());
			await page.press(KEY.tab);
		}
		await page.shot('02-welcome-focus');
		assert.deepEqual(walked.filter((f) => !f.shows), [], JSON.stringify(walked));

		await page.inPage('e2e.tabs.newRequest();');
		await page.visible('[role="tablist"][aria-label="Request sections"]');
		await page.inPage(`document.querySelector('[aria-label="Request sections"] [role="tab"]').focus();`);
		const sections = [];
		for (let i = 0; i < 3; i++) {
			sections.push(await focused());
			await page.press(KEY.tab);
		}
		await page.inPage(`document.querySelector('[aria-label="Request sections"] [role="tab"]:nth-child(2)').focus();`);
		await page.shot('03-section-focus');
		assert.deepEqual(sections.map((f) => f.label.replace(/\s*\d+$/, '')), ['Params', 'Headers', 'Body']);
		assert.deepEqual(sections.filter((f) => !f.shows), [], JSON.stringify(sections));
		// The arrows go along the section tabs and choose them.
		await page.press(KEY.right);
		assert.equal((await focused()).label, 'Body');
		assert.equal(await app.session.execute(`return document.querySelector('[aria-label="Request sections"] [aria-selected="true"]').textContent.trim();`), 'Body');
	});
});

test('the collections tree answers the arrows and Enter', async () => {
	const { page, session } = app;
	const tree = '[data-panel="navigator"] [role="tree"]';
	await page.withFailureShot(async () => {
		await page.clickOn('button[aria-label="Independent requests"]');
		await until('the collection row', () =>
			session.execute(`const b = document.querySelector('${tree} > li > button'); b?.focus(); return !!b && document.activeElement === b;`)
		);
		if ((await session.execute(`return document.querySelector('${tree} > li').getAttribute('aria-expanded');`)) === 'true') await page.press(KEY.left);
		await page.press(KEY.right);
		await until('the collection open', async () => (await session.execute(`return document.querySelector('${tree} > li').getAttribute('aria-expanded');`)) === 'true');
		await until('its requests', async () => (await page.textOf(tree)).includes('Pong'));
		await page.press(KEY.down);
		await page.press(KEY.down);
		assert.match((await focused()).label, /Pong/);
		await page.press(KEYS.enter);
		await until('the tab of Pong', async () => (await page.inPage('return e2e.tabs.active?.title;')) === 'Pong');
		await page.inPage(`document.querySelector('${tree} [role="group"] li:nth-child(2) button').focus();`);
		await page.press(KEY.left);
		assert.equal((await focused()).label, 'Api');
		await page.shot('04a-tree-focus');
		await page.press(KEY.left);
		await until('the collection closed', async () => (await session.execute(`return document.querySelector('${tree} > li').getAttribute('aria-expanded');`)) === 'false');
	});
});

test("the chain's request picker answers the arrows and Enter, and Enter on a filter changes nothing", async () => {
	const { page, session } = app;
	const picker = '[data-testid="request-picker"]';
	await page.withFailureShot(async () => {
		await page.clickOn('button[aria-label="Chains"]');
		await page.clickOn('button[aria-label="New chain"]');
		await page.clickButton('[data-testid="chains-view"]', 'Add step');
		await until('the request entry', () =>
			session.execute(`const b = document.querySelector('[data-testid="palette"] button[data-kind="request"]'); b?.click(); return !!b;`)
		);
		await page.visible(picker);
		await until('both requests listed', async () => (await page.textOf(picker)).includes('Pong'));
		await until('the search field focused', async () => (await focused()).label === 'Search requests');
		// Tab reaches the chosen filter alone; the arrows choose the next, Enter leaves it.
		await page.press(KEY.tab);
		assert.equal((await focused()).label, 'All');
		await page.press(KEY.right);
		await page.press(KEYS.enter);
		const checked = () => session.execute(`return document.querySelector('${picker} [role="radio"][aria-checked="true"]').textContent.trim();`);
		assert.equal(await checked(), 'Independent');
		assert.equal((await focused()).label, 'Independent');
		assert.ok((await focused()).shows);
		await page.press(KEY.tab);
		assert.equal((await focused()).label.replace(/\s+/g, ' '), 'GET Ping Api');
		await page.press(KEY.down);
		assert.match((await focused()).label, /Pong/);
		await page.shot('04-picker-focus');
		await page.press(KEYS.enter);
		await until('the picker to close', async () => !(await session.execute(`return !!document.querySelector('${picker}');`)));
		await until('the step of Pong', async () => (await page.textOf('[data-testid="chains-view"]')).includes('Pong'));
	});
});

test('Add variable hands the focus to the new row', async () => {
	const { page } = app;
	await page.withFailureShot(async () => {
		await page.inPage(`e2e.environments.add('local'); e2e.environments.select({ source: 'project', name: 'local' }); await e2e.environments.settled(); e2e.tabs.openView('environments', 'Environments');`);
		await page.clickButton('[data-view="environments"]', 'Add variable');
		await until('the new row focused', async () => (await focused()).label === 'Variable name');
		await page.shot('05-variable-focus');
	});
});
