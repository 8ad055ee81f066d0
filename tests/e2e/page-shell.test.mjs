// The page shell in the real application: the projects screen, a project's layout with its
// regions, its collection in the navigator with a request opened, edited and saved back to the
// file, a request tab with its form, a theme kept across a restart, and the Response popped out
// into its own window and docked back.

import assert from 'node:assert/strict';
import { mkdirSync, readFileSync, writeFileSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { after, before, test } from 'node:test';
import { bookshopProject, startDesktop, artifactsDir, appCapabilities } from './support/desktop.mjs';
import { pageSteps } from './support/page.mjs';
import { Session, until } from './support/webdriver.mjs';

const artifacts = artifactsDir();

let desktop;
let session;
let steps;

before(async () => {
	mkdirSync(artifacts, { recursive: true });
	desktop = await startDesktop({ logDir: artifacts });
	session = await Session.create(desktop.driverUrl, appCapabilities);
	steps = pageSteps(session, artifacts, 'shell');
});

after(async () => {
	await session?.delete().catch(() => {});
	await desktop?.stop();
});

// A screenshot after the page has painted its last change.
const shot = async (name) => {
	await session.command('POST', '/execute/async', {
		script: 'const done = arguments[0]; requestAnimationFrame(() => requestAnimationFrame(() => done(true)));',
		args: []
	});
	writeFileSync(join(artifacts, `shell-${name}.png`), await session.screenshot());
};
const visible = (selector) => until(selector, () => session.find(selector));
const gone = (selector) =>
	until(`${selector} to go`, async () => (await session.execute(`return !document.querySelector(${JSON.stringify(selector)});`)) || false);
const clickOn = async (selector) => session.click(await visible(selector));
const typeInto = (selector, text) => steps.typeInto(selector, text);
const windowCount = async () => (await session.command('GET', '/window/handles')).length;

// Writes projects.json through the page's own store plugin, as a project opened earlier would have;
// with `reopen` false the window starts on the projects screen instead.
const seedProject = (folder, { reopen = true } = {}) =>
	session.command('POST', '/execute/async', {
		script: `const done = arguments[arguments.length - 1];
		const call = (cmd, args) => window.webkit.messageHandlers.morvane.postMessage(JSON.stringify({ cmd, args })).then(JSON.parse);
		(async () => {
			await call('project_trust_set', { workspaceDir: arguments[0], trusted: true });
			const { ok: rid } = await call('plugin:store|load', { path: 'projects.json' });
			const project = { id: 'e2e-shop', name: 'Shop API', folder: arguments[0], createdAt: Date.now(), lastOpenedAt: Date.now() };
			await call('plugin:store|set', { rid, key: 'projects', value: [project] });
			await call('plugin:store|set', { rid, key: 'activeProjectId', value: arguments[1] ? 'e2e-shop' : null });
			await call('plugin:store|save', { rid });
			localStorage.setItem('morvane-settings', JSON.stringify({ reopenLastProject: arguments[1] }));
			done(true);
		})();`,
		args: [folder, reopen]
	});

// Calls a native command the way the page does and answers its result.
const native = async (cmd, args) => {
	const reply = await session.executeAsync(
		`const done = arguments[arguments.length - 1];
		window.webkit.messageHandlers.morvane.postMessage(JSON.stringify({ cmd: arguments[0], args: arguments[1] })).then((r) => done(JSON.parse(r)));`,
		[cmd, args]
	);
	assert.ok(!('err' in reply), `${cmd}: ${reply.err}`);
	return reply.ok;
};
const toastWith = (text) =>
	until(`a toast saying ${text}`, async () =>
		session.execute(`return [...document.querySelectorAll('[data-sonner-toast]')].some((t) => t.textContent.includes(arguments[0]));`, [text])
	);
const collectionRequests = () =>
	session.execute(`return [...document.querySelectorAll('[role="tree"][aria-label="Collections"] [role="group"] button')].map((b) => b.textContent.trim());`);

test('a newcomer sees the projects screen, then a project with its regions, a request form, and a kept theme', async () => {
	await visible('[data-view="projects"]');
	assert.match(await session.text(await visible('[data-view="projects"]')), /No projects yet/);
	await shot('01-projects-screen');

	const collectionFile = bookshopProject(desktop, 'shop');
	await seedProject(dirname(collectionFile));
	await session.refresh();

	// The project reopens with the header menus, the navigator, the welcome area and the status bar.
	assert.equal(await session.text(await visible('button[title="Project menu"]')), 'Shop API');
	for (const region of ['header', 'left', 'tab-strip', 'editor', 'status-bar']) await visible(`[data-region="${region}"]`);
	await visible('[data-view="welcome"]');
	// A first project is greeted as one, and every shortcut reads as the others do.
	const welcome = await session.text(await visible('[data-view="welcome"]'));
	assert.match(welcome, /Welcome to Morvane/);
	assert.match(welcome, /Paste a curl command\s*Ctrl\+V/);
	assert.equal(await session.execute(`return !!document.querySelector('[data-region="bottom"], [data-region="right"]');`), false);
	await shot('02-project-layout');

	// The navigator lists the folder's collection; one of its requests opens in a tab.
	await clickOn('button[aria-label="Independent requests"]');
	await until('the collection in the navigator', async () =>
		(await session.execute(`return document.querySelector('[role="tree"][aria-label="Collections"]')?.textContent.trim();`)) === 'Bookshop'
	);
	await shot('02a-navigator');
	await clickOn('[role="tree"][aria-label="Collections"] > li > button');
	// Ten of its eleven requests: the LangGraph run is listed in its own section.
	await until('the collection\'s requests', async () => (await collectionRequests()).length === 10);
	await session.execute(`[...document.querySelectorAll('[role="tree"][aria-label="Collections"] [role="group"] button')].find((b) => b.textContent.includes('List books')).click();`);
	await until('the request tab', async () =>
		(await session.execute(`return document.querySelector('[role="tab"][aria-selected="true"]')?.textContent.trim();`)) === 'List books'
	);
	const url = await visible('input[aria-label="URL"]');
	assert.equal(await session.execute('return arguments[0].value;', [{ 'element-6066-11e4-a52e-4f735466cecf': url }]), '{{baseUrl}}/books');
	await shot('02b-collection-request');

	// An edit saved from the tab changes the file, and the file reads back with it.
	await typeInto('input[aria-label="URL"]', '/featured');
	await clickOn('button[title="Save (Ctrl+S)"]');
	await toastWith('Request saved');
	assert.match(readFileSync(collectionFile, 'utf8'), /url: '?\{\{baseUrl\}\}\/books\/featured'?\n/);
	const saved = await native('read_collection', { path: collectionFile });
	assert.equal(saved.name, 'Bookshop');
	assert.equal(saved.requests.length, 11);
	assert.equal(saved.requests[0].url, '{{baseUrl}}/books/featured');
	assert.equal(saved.requests[1].name, 'Get book');
	await shot('02c-request-saved');

	await clickOn('button[aria-label="New request"]');
	await typeInto('input[aria-label="URL"]', 'https://api.example.test/users/{id}');
	await visible('[data-view="request-form"]');
	assert.equal(await session.execute(`return document.querySelector('[role="tab"][aria-selected="true"]').textContent.trim();`), 'New request');
	await steps.openRegion('bottom panel', '[data-region="bottom"] [data-panel="response"]');
	await shot('03-request-form');
	await session.execute(`[...document.querySelectorAll('[aria-label="Mode"] button')].find((b) => b.textContent === 'Editor').click();`);
	await visible('[data-view="request-text"] .monaco-editor');
	await shot('03b-request-text');
	await session.execute(`[...document.querySelectorAll('[aria-label="Mode"] button')].find((b) => b.textContent === 'Form').click();`);

	// A new request is saved into the collection last opened and shows up in the navigator.
	await clickOn('button[title="Save (Ctrl+S)"]');
	await until('the new request in the navigator', async () => (await collectionRequests()).at(-1)?.endsWith('New request'));
	assert.equal((await native('read_collection', { path: collectionFile })).requests[11].url, 'https://api.example.test/users/{id}');
	assert.equal(await session.execute(`return [...document.querySelectorAll('[data-sonner-toast]')].some((t) => t.textContent.includes('Save failed'));`), false);

	// Popping the Response out opens its own window; re-docking closes it.
	await clickOn('button[aria-label="Open Response in its own window"]');
	await until('the panel window', async () => (await windowCount()) === 2);
	assert.match(await session.text(await visible('[data-region="bottom"]')), /Response is open in its own window\./);
	await shot('04-response-popped-out');
	await clickOn('[data-region="bottom"] button:not([aria-label])');
	await until('the panel window to close', async () => (await windowCount()) === 1);
	await visible('[data-region="bottom"] [data-panel="response"]');

	// A theme chosen in the settings is there again after a restart.
	await clickOn('header button[aria-label="Settings"]');
	await session.execute(`
		const select = document.querySelector('[data-view="settings"] select');
		select.value = 'github-light';
		select.dispatchEvent(new Event('change', { bubbles: true }));`);
	await until('the light theme', async () => (await session.execute(`return document.documentElement.getAttribute('data-theme');`)) === 'github-light');
	await session.delete();
	session = await Session.create(desktop.driverUrl, appCapabilities);
	await visible('[data-region="status-bar"]');
	const theme = await session.execute(`return [document.documentElement.getAttribute('data-theme'), document.documentElement.classList.contains('dark')];`);
	assert.deepEqual(theme, ['github-light', false]);
	await gone('[data-view="projects"]');
	await shot('05-light-theme-after-restart');

	// The Themes view lists the built-in palettes, the current one marked active.
	await clickOn('header button[aria-label="Settings"]');
	await session.execute(`[...document.querySelectorAll('[data-view="settings"] button')].find((b) => b.textContent === 'Themes').click();`);
	const view = await session.text(await visible('[data-view="themes"]'));
	assert.match(view, /Built-in/);
	assert.match(view, /GitHub Light\s*active/);
	await shot('06-themes-view');
});

test("a recent project's row opens its menu where the pointer is, from the first right-click on, and renames in place", async () => {
	const rowNamed = (name) =>
		`return [...document.querySelectorAll('[data-view="projects"] li button')].find((b) => b.querySelector('span')?.textContent === ${JSON.stringify(name)}) ?? null;`;
	const itemNamed = (label) => `return [...document.querySelectorAll('[role="menuitem"]')].find((e) => e.textContent.trim() === ${JSON.stringify(label)}) ?? null;`;
	const menu = () =>
		session.execute(`const m = document.querySelector('[role="menu"]');
			if (!m) return null;
			const r = m.getBoundingClientRect();
			return { items: [...m.querySelectorAll('[role="menuitem"]')].map((i) => i.textContent.trim()), left: r.left, top: r.top };`);
	const press = (key) => session.command('POST', '/actions', { actions: [{ type: 'key', id: 'keys', actions: [{ type: 'keyDown', value: key }, { type: 'keyUp', value: key }] }] });

	await steps.withFailureShot(async () => {
		await seedProject(dirname(bookshopProject(desktop, 'listed')), { reopen: false });
		await session.refresh();
		await visible('[data-view="projects"]');
		// The recent list fills in after the screen shows.
		await until('the project row', () => session.execute(rowNamed('Shop API')));

		// The first right-click on a fresh window and a later one open alike.
		for (const round of ['first', 'again']) {
			const pointer = await session.execute(`const row = (() => { ${rowNamed('Shop API')} })();
				const r = row.getBoundingClientRect();
				const at = { x: Math.round(r.left + 40), y: Math.round(r.top + r.height / 2) };
				row.dispatchEvent(new MouseEvent('contextmenu', { bubbles: true, cancelable: true, button: 2, clientX: at.x, clientY: at.y }));
				return at;`);
			const shown = await until(`the menu (${round})`, menu);
			assert.deepEqual(shown.items, ['Open', 'Rename', 'Show in file manager', 'Copy path', 'Remove']);
			assert.ok(Math.abs(shown.left - pointer.x) <= 2 && Math.abs(shown.top - pointer.y) <= 2, `menu at ${shown.left},${shown.top}, pointer at ${pointer.x},${pointer.y}`);
			if (round === 'first') {
				await shot('07-project-row-menu');
				await press('\uE00C');
				await gone('[role="menu"]');
			}
		}
		await session.execute(`(() => { ${itemNamed('Rename')} })().click();`);
		await gone('[role="menu"]');
		const field = '[data-view="projects"] input[aria-label="Project name"]:focus';
		await visible(field);
		await session.execute(`const f = document.querySelector('${field}'); f.value = 'Bookshop API'; f.dispatchEvent(new Event('input', { bubbles: true }));`);
		await press('\uE007');
		await until('the row renamed', () => session.execute(rowNamed('Bookshop API')));
		await shot('08-project-renamed');
	});
});
