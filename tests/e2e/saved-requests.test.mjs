// Tidying what a project saved, from the folder panel's menus: a request is renamed in place,
// copied and deleted, a collection renamed and deleted, each confirmation naming what goes, and
// the tabs of what is gone close.

import assert from 'node:assert/strict';
import { existsSync, mkdirSync, readFileSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { after, before, test } from 'node:test';
import { until } from './support/webdriver.mjs';
import { openAppWindow } from './support/window.mjs';

let app;
let page;
let file;

before(async () => {
	app = await openAppWindow('saved-requests', 'saved');
	page = app.page;
	const folder = join(app.desktop.scratch, 'saved');
	mkdirSync(folder, { recursive: true });
	file = join(folder, 'users.yaml');
	writeFileSync(
		file,
		['formatVersion: 2', 'name: Users', 'requests:', ...['List', 'Get', 'Create'].flatMap((n) => [`  - name: ${n}`, '    method: GET', `    url: http://127.0.0.1:9/${n}`]), ''].join('\n')
	);
	await page.openProject('e2e-saved', 'Saved', folder);
	await page.clickOn('button[aria-label="Independent requests"]');
});

after(() => app?.close());

const tree = '[data-panel="navigator"] [role="tree"]';
const rows = () => app.session.execute(`return [...document.querySelectorAll('${tree} [role="group"] [role="treeitem"]')].map((r) => r.textContent.trim().replace(/^GET\\s*/, ''));`);
const tabTitles = () => app.session.execute(`return [...document.querySelectorAll('[role="tablist"] [role="tab"]')].map((t) => t.textContent.trim());`);
const savedNames = () => [...readFileSync(file, 'utf8').matchAll(/^\s*- name: (.*)$/gm)].map((m) => m[1]);

/** Opens the menu of the tree row whose text is `label`, as a right-click does, and picks `item`. */
async function fromMenu(label, item) {
	await until(`the row ${label}`, () =>
		app.session.execute(
			`const b = [...document.querySelectorAll('${tree} button')].find((b) => b.textContent.trim().replace(/^GET\\s*/, '') === arguments[0]);
			if (!b) return false;
			const r = b.getBoundingClientRect();
			b.dispatchEvent(new MouseEvent('contextmenu', { bubbles: true, cancelable: true, clientX: r.x + 5, clientY: r.y + 5 }));
			return true;`,
			[label]
		)
	);
	await until(`the menu item ${item}`, () =>
		app.session.execute(`const i = [...document.querySelectorAll('[role="menuitem"]')].find((e) => e.textContent.trim() === arguments[0]); i?.click(); return !!i;`, [item])
	);
}

/** Types into whatever has the focus, as the keyboard does: Enter is \uE007, Escape \uE00C. */
async function type(text) {
	const keys = [...text].flatMap((value) => [{ type: 'keyDown', value }, { type: 'keyUp', value }]);
	await app.session.command('POST', '/actions', { actions: [{ type: 'key', id: 'keyboard', actions: keys }] });
}
const renameField = (what) => page.visible(`input[aria-label="Rename ${what}"]:focus`);


test('a saved request is renamed in place, copied and deleted, its tab closing with it', async () => {
	await page.withFailureShot(async () => {
		await page.clickOn(`${tree} li button`);
		await until('the requests listed', async () => (await rows()).length === 3);
		await page.shot('01-listed');

		await fromMenu('List', 'Rename');
		await renameField('request');
		await type('All users\uE007');
		await until('the new name in the file', () => savedNames().includes('All users'));
		assert.deepEqual(await rows(), ['All users', 'Get', 'Create']);
		// Escape leaves the name as it was.
		await fromMenu('Get', 'Rename');
		await renameField('request');
		await type('Nope\uE00C');
		await until('the field gone', async () => !(await app.session.execute('return !!document.querySelector(\'input[aria-label="Rename request"]\');')));
		assert.deepEqual(savedNames(), ['All users', 'Get', 'Create']);

		await fromMenu('Get', 'Duplicate');
		await until('the copy after it', async () => (await rows()).join() === 'All users,Get,Get copy,Create');
		assert.deepEqual(savedNames(), ['All users', 'Get', 'Get copy', 'Create']);
		await page.shot('02-copied');

		// Open the request about to go, and one after it that moves up.
		await page.clickOn(`${tree} [role="group"] li:nth-child(2) button`);
		await page.clickOn(`${tree} [role="group"] li:nth-child(4) button`);
		await until('both open', async () => (await tabTitles()).filter((t) => t === 'Get' || t === 'Create').length === 2);

		await page.answerQuestions(false);
		await fromMenu('Get', 'Delete');
		await until('the question', async () => (await page.questions()).length === 1);
		assert.deepEqual(await page.questions(), ['Delete "Get" from users.yaml? Its open tab closes.']);
		assert.equal(savedNames().length, 4, 'declining keeps the request');

		await page.answerQuestions(true);
		await fromMenu('Get', 'Delete');
		await until('the request gone', async () => (await rows()).join() === 'All users,Get copy,Create');
		assert.deepEqual(savedNames(), ['All users', 'Get copy', 'Create']);
		const titles = await tabTitles();
		assert.ok(!titles.includes('Get') && titles.includes('Create'), titles.join());
		// The tab that moved up still saves into its own request.
		await page.clickOn(`${tree} [role="group"] li:nth-child(3) button`);
		assert.equal(await app.session.execute(`return document.querySelector('[role="tab"][aria-selected="true"]')?.textContent.trim();`), 'Create');
		await page.shot('03-deleted');
	});
});

test('a collection is renamed in its file and deleted after a confirmation naming the file', async () => {
	await page.withFailureShot(async () => {
		await fromMenu('Users', 'Rename');
		await renameField('collection');
		await type('People\uE007');
		await until('the name in the file', () => /^name: People$/m.test(readFileSync(file, 'utf8')));
		await until('the tree to show it', async () => (await page.textOf(tree)).includes('People'));

		await page.answerQuestions(true);
		await fromMenu('People', 'Delete');
		await until('the file gone', () => !existsSync(file));
		assert.deepEqual(await page.questions(), ['Delete the collection file users.yaml and its 3 requests? The file is removed from the project.']);
		await until('no tabs of it', async () => !(await tabTitles()).some((t) => ['All users', 'Get copy', 'Create'].includes(t)));
		await until('the empty folder', async () => (await page.textOf('[data-panel="navigator"]')).includes('No collections in this folder yet.'));
		await page.shot('04-collection-deleted');
	});
});

/** A press of `button` (0 left, 2 right) on the tree row or menu item found by `find`, as the pointer makes it. */
async function pointerPress(what, find, button) {
	const element = await until(what, () => app.session.execute(find));
	await app.session.command('POST', '/actions', {
		actions: [
			{
				type: 'pointer',
				id: 'mouse',
				parameters: { pointerType: 'mouse' },
				actions: [{ type: 'pointerMove', origin: element, x: 0, y: 0 }, { type: 'pointerDown', button }, { type: 'pointerUp', button }]
			}
		]
	});
}
const rowNamed = (label) => `return [...document.querySelectorAll('${tree} button')].find((b) => b.textContent.trim() === ${JSON.stringify(label)}) ?? null;`;
const itemNamed = (label) => `return [...document.querySelectorAll('[role="menuitem"]')].find((e) => e.textContent.trim() === ${JSON.stringify(label)}) ?? null;`;

test('a collection renamed from its row menu by the pointer, twice, is then deleted after its question', async () => {
	const folder = join(app.desktop.scratch, 'saved');
	const books = join(folder, 'books.yaml');
	writeFileSync(books, ['formatVersion: 2', 'name: Books', 'requests:', '  - name: List', '    method: GET', '    url: http://127.0.0.1:9/books', ''].join('\n'));
	await page.withFailureShot(async () => {
		await page.inPage('await e2e.collections.reread();');
		// By Enter, then by leaving the field.
		for (const [from, to, leave] of [
			['Books', 'novels', () => type('\uE007')],
			['novels', 'tales', () => page.clickOn('[data-region="editor"]')]
		]) {
			await pointerPress(`the row ${from}`, rowNamed(from), 2);
			await pointerPress('Rename', itemNamed('Rename'), 0);
			await renameField('collection');
			await type(to);
			await leave();
			await until(`the name ${to} in the file`, () => new RegExp(`^name: ${to}$`, 'm').test(readFileSync(books, 'utf8')));
			await until(`the row ${to}`, () => app.session.execute(rowNamed(to)));
		}
		await page.answerQuestions(true);
		await pointerPress('the row tales', rowNamed('tales'), 2);
		await pointerPress('Delete', itemNamed('Delete'), 0);
		await until('the file gone', () => !existsSync(books));
		assert.deepEqual(await page.questions(), ['Delete the collection file books.yaml and its 1 request? The file is removed from the project.']);
		await page.shot('05-renamed-twice-deleted');
	});
});
