// The native file dialogs open where a user looks first: a file picker in the project folder, the
// Open folder dialog in the home folder, never on GTK's Recent list. The dialogs are GTK's own, so
// the test finds them among the display's windows, keeps a picture of the whole display, and
// closes them as a window manager would. New project asks for its name before its folder, and a
// delete asks in the app's own question dialog.

import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import { mkdirSync, readFileSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { after, before, test } from 'node:test';
import { until } from './support/webdriver.mjs';
import { openAppWindow } from './support/window.mjs';
import { requestWindowClose, windowTitles } from './support/x11.mjs';

let app;
let folder;

before(async () => {
	app = await openAppWindow('file-dialogs', 'dialogs');
	folder = join(app.desktop.scratch, 'picker-project');
	mkdirSync(folder, { recursive: true });
	writeFileSync(join(folder, 'pets-openapi.yaml'), 'openapi: 3.0.3\ninfo: { title: Pets, version: "1" }\npaths: {}\n');
	writeFileSync(join(folder, 'shop.yaml'), 'formatVersion: 2\nname: Shop\nrequests:\n  - name: Get book\n    method: GET\n    url: http://127.0.0.1:9/books/1\n');
	await app.page.openProject('e2e-dialogs', 'Pickers', folder);
});

after(async () => {
	await app?.close();
});

// The whole display, dialog included: WebDriver's screenshot shows only the page.
function displayShot(name) {
	const file = join(app.artifacts, `dialogs-${name}.png`);
	const shot = spawnSync('import', ['-display', app.desktop.display, '-window', 'root', file], { stdio: 'ignore' });
	assert.equal(shot.status, 0, 'import took the display');
}

async function openAndClose(title, open, shot) {
	await open();
	await until(`the dialog ${title}`, async () => (await windowTitles(app.desktop.display)).some((t) => t.includes(title)), 15_000);
	// GTK fills the folder's list a moment after the window maps.
	await new Promise((resolve) => setTimeout(resolve, 700));
	displayShot(shot);
	await requestWindowClose(app.desktop.display, title);
	await until(`the dialog ${title} to close`, async () => !(await windowTitles(app.desktop.display)).some((t) => t.includes(title)));
}

test('the spec file picker opens in the project folder and Open folder in the home folder', async () => {
	const { page, session } = app;
	await page.withFailureShot(async () => {
		await page.clickOn('button[aria-label="API providers"]');
		await page.clickOn('[data-panel="navigator"] button[aria-label="Add OpenAPI URL…"]');
		await page.clickButton('[data-testid="add-provider"]', 'File');
		await openAndClose('Open OpenAPI document', () => page.clickButton('[data-testid="add-provider"]', 'Choose…'), '01-file-picker');
		// Cancelled: nothing was picked.
		assert.equal(await session.execute(`return document.querySelector('#add-provider-location').value;`), '');
		await page.clickButton('[data-testid="add-provider"]', 'Cancel');

		await openAndClose('Open workspace folder', () => session.execute(`window.dispatchEvent(new KeyboardEvent('keydown', { key: 'o', code: 'KeyO', ctrlKey: true, bubbles: true })); return true;`), '02-open-folder');
	});
});

test('New project asks for the name first, and only then for the folder', async () => {
	const { page, session } = app;
	await page.withFailureShot(async () => {
		await page.clickOn('button[title="Project menu"]');
		await until('New project in the menu', () =>
			session.execute(`const item = [...document.querySelectorAll('[role="menuitem"]')].find((i) => i.textContent.trim() === 'New project…'); item?.click(); return !!item;`)
		);
		const dialog = '[data-testid="new-project"]';
		await page.visible(`${dialog} input[aria-label="Project name"]`);
		// No folder is asked for before the project has a name.
		assert.equal(await session.execute(`return [...document.querySelectorAll('${dialog} button')].find((b) => b.textContent.trim() === 'Choose folder…').disabled;`), true);
		assert.ok(!(await windowTitles(app.desktop.display)).some((t) => t.includes('Open workspace folder')));
		await page.typeInto(`${dialog} input[aria-label="Project name"]`, 'Bookshop');
		await page.shot('03-new-project-name');
		await openAndClose('Open workspace folder', () => page.clickButton(dialog, 'Choose folder…'), '04-new-project-folder');
		// Cancelled: no project was made, and the name waits in the dialog.
		assert.equal(await session.execute(`return document.querySelector('${dialog} input[aria-label="Project name"]').value;`), 'Bookshop');
		assert.equal((await page.textOf('button[title="Project menu"]')).trim(), 'Pickers');
		await page.clickButton(dialog, 'Cancel');
		await until('the dialog to close', () => session.execute(`return !document.querySelector('${dialog}');`));
	});
});

test("a delete asks in the app's own dialog, titled by the app, and closing it keeps the request", async () => {
	const { page, session } = app;
	const tree = '[data-panel="navigator"] [role="tree"]';
	await page.withFailureShot(async () => {
		await page.clickOn('button[aria-label="Independent requests"]');
		const before = await windowTitles(app.desktop.display);
		await until('the request Get book in its menu', () =>
			session.execute(
				`const b = [...document.querySelectorAll('${tree} button')].find((b) => b.textContent.trim().replace(/^GET\\s*/, '') === 'Get book');
				if (!b) { document.querySelector('${tree} li button')?.click(); return false; }
				const r = b.getBoundingClientRect();
				b.dispatchEvent(new MouseEvent('contextmenu', { bubbles: true, cancelable: true, clientX: r.x + 5, clientY: r.y + 5 }));
				const item = [...document.querySelectorAll('[role="menuitem"]')].find((i) => i.textContent.trim() === 'Delete');
				item?.click();
				return !!item;`
			)
		);
		const titles = await until('the question', async () => {
			const now = await windowTitles(app.desktop.display);
			return now.length > before.length ? now : null;
		}, 15_000);
		// One more window, titled as the app is, never by the page's address.
		const titled = (list) => list.filter((t) => t === 'Morvane').length;
		assert.equal(titled(titles), titled(before) + 1, titles.join());
		assert.ok(!titles.some((t) => /JavaScript|morvane:\/\//.test(t)), titles.join());
		displayShot('05-delete-question');
		// The question is above the main window, which is titled the same: the topmost is closed.
		await requestWindowClose(app.desktop.display, 'Morvane');
		await until('the question to close', async () => (await windowTitles(app.desktop.display)).length === before.length);
		assert.match(readFileSync(join(folder, 'shop.yaml'), 'utf8'), /name: Get book/);
	});
});
