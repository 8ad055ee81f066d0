// A chain file put into the project's chains folder while the window was elsewhere is listed
// when the window gains the focus again, without reopening the project; the folder panel's tree
// shows each folder's requests after a switch, and a request appended to a collection file on
// disk while the window runs.

import assert from 'node:assert/strict';
import { appendFileSync, mkdirSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { after, before, test } from 'node:test';
import { until } from './support/webdriver.mjs';
import { openAppWindow } from './support/window.mjs';

let app;
let page;
let folder;

before(async () => {
	app = await openAppWindow('documents-on-disk', 'disk');
	page = app.page;
	folder = join(app.desktop.scratch, 'disk');
	mkdirSync(join(folder, '.morvane', 'chains'), { recursive: true });
	await page.openProject('e2e-disk', 'Disk', folder);
});

after(() => app?.close());

const chainNames = () => app.session.execute(`return document.querySelector('[data-panel="navigator"]')?.textContent ?? '';`);

test('a chain file added on disk is listed once the window has the focus again', async () => {
	await page.withFailureShot(async () => {
		await page.clickOn('button[aria-label="Chains"]');
		assert.doesNotMatch(await chainNames(), /Dropped in/);
		writeFileSync(
			join(folder, '.morvane', 'chains', 'dropped.yaml'),
			['formatVersion: 3', 'name: Dropped in', 'nodes:', '  - id: wait', '    type: delay', '    position: {x: 0, y: 0}', '    config: {ms: "1"}', 'edges: []', ''].join('\n')
		);
		// The window loses the focus to another program and gets it back.
		await app.session.execute('window.dispatchEvent(new Event("blur")); window.dispatchEvent(new Event("focus")); return true;');
		await until('the new chain listed', async () => /Dropped in/.test(await chainNames()));
		await page.shot('01-chain-listed');
	});
});

test('the tree shows the requests of the folder switched to and back, and one appended on disk', async () => {
	const { session } = app;
	const other = join(app.desktop.scratch, 'other');
	mkdirSync(other, { recursive: true });
	const collection = (name, requests) =>
		['formatVersion: 2', `name: ${name}`, 'requests:', ...requests.flatMap((r) => [`  - name: ${r}`, '    method: GET', `    url: http://127.0.0.1:9/${r.replace(/ /g, '-')}`]), ''].join('\n');
	writeFileSync(join(folder, 'requests.yaml'), collection('Disk requests', ['Alpha', 'Beta']));
	writeFileSync(join(other, 'requests.yaml'), collection('Other requests', ['Gamma']));
	const tree = '[data-panel="navigator"] [role="tree"]';
	const treeText = () => page.textOf(tree);
	const switchTo = async (name) => {
		await page.clickOn('button[title="Project menu"]');
		await until(`the project ${name} in the menu`, () =>
			session.execute(`const item = [...document.querySelectorAll('[role="menuitem"]')].find((i) => i.textContent.trim() === arguments[0]); item?.click(); return !!item;`, [name])
		);
		await until(`the project ${name} open`, () => session.execute(`return document.querySelector('button[title="Project menu"]')?.textContent.trim() === arguments[0];`, [name]));
	};
	const expand = async (name) => {
		await until(`${name} listed`, async () => (await treeText()).includes(name));
		await page.clickButton(tree, name);
	};
	await page.withFailureShot(async () => {
		await page.openProject('e2e-disk', 'Disk', folder);
		await page.inPage(
			`await e2e.invoke('project_trust_set', { workspaceDir: args[1], trusted: true });
			const rid = await e2e.invoke('plugin:store|load', { path: 'projects.json' });
			await e2e.invoke('plugin:store|set', { rid, key: 'projects', value: [{ id: 'e2e-disk', name: 'Disk', folder: args[0], createdAt: 1, lastOpenedAt: 1 }, { id: 'e2e-other', name: 'Other', folder: args[1], createdAt: 2, lastOpenedAt: 2 }] });
			await e2e.invoke('plugin:store|save', { rid });`,
			[folder, other]
		);
		await session.refresh();
		await until('the project to open', () => session.execute(`return document.querySelector('button[title="Project menu"]')?.textContent.trim() === 'Disk';`));
		await page.clickOn('[data-panel="navigator"] button[aria-label="Independent requests"]');
		await expand('Disk requests');
		await until('its requests', async () => /Alpha.*Beta/.test(await treeText()));

		await switchTo('Other');
		await expand('Other requests');
		await until("the other folder's request", async () => (await treeText()).includes('Gamma'));
		await switchTo('Disk');
		// Still expanded from before the switch: its requests show without a collapse and expand.
		await until('the first folder\'s requests again', async () => /Alpha.*Beta/.test(await treeText()));
		assert.doesNotMatch(await treeText(), /No requests match/);
		await page.shot('02-back-in-folder');

		// Another program appends a request; the window keeps the focus throughout.
		appendFileSync(join(folder, 'requests.yaml'), ['  - name: Appended on disk', '    method: GET', '    url: http://127.0.0.1:9/appended', ''].join('\n'));
		await until('the appended request in the tree', async () => (await treeText()).includes('Appended on disk'), 10_000);
		await page.shot('03-appended-on-disk');
	});
});
