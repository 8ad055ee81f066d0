// The page shell in the real application: the projects screen, a project's layout with its
// regions, a request tab with its form, a theme kept across a restart, and the Response popped
// out into its own window and docked back.

import assert from 'node:assert/strict';
import { mkdirSync, writeFileSync } from 'node:fs';
import { dirname, join, resolve } from 'node:path';
import { after, before, test } from 'node:test';
import { fileURLToPath } from 'node:url';
import { startDesktop } from './support/desktop.mjs';
import { Session, until } from './support/webdriver.mjs';

const root = resolve(dirname(fileURLToPath(import.meta.url)), '../..');
const artifacts = join(root, 'build', 'e2e-artifacts');
const binary = join(root, 'build', 'bin', 'morvane');
const capabilities = { 'webkitgtk:browserOptions': { binary, args: ['--automation'] } };

let desktop;
let session;

before(async () => {
	mkdirSync(artifacts, { recursive: true });
	desktop = await startDesktop({ logDir: artifacts });
	session = await Session.create(desktop.driverUrl, capabilities);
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
const typeInto = async (selector, text) => {
	const element = await visible(selector);
	await session.command('POST', `/element/${element}/value`, { text });
};
const windowCount = async () => (await session.command('GET', '/window/handles')).length;

// Writes projects.json through the page's own store plugin, as a project opened earlier would have.
const seedProject = (folder) =>
	session.command('POST', '/execute/async', {
		script: `const done = arguments[arguments.length - 1];
		const call = (cmd, args) => window.webkit.messageHandlers.morvane.postMessage(JSON.stringify({ cmd, args })).then(JSON.parse);
		(async () => {
			const { ok: rid } = await call('plugin:store|load', { path: 'projects.json' });
			const project = { id: 'e2e-shop', name: 'Shop API', folder: arguments[0], createdAt: Date.now(), lastOpenedAt: Date.now() };
			await call('plugin:store|set', { rid, key: 'projects', value: [project] });
			await call('plugin:store|set', { rid, key: 'activeProjectId', value: 'e2e-shop' });
			await call('plugin:store|save', { rid });
			localStorage.setItem('morvane-settings', JSON.stringify({ reopenLastProject: true }));
			done(true);
		})();`,
		args: [folder]
	});

test('a newcomer sees the projects screen, then a project with its regions, a request form, and a kept theme', async () => {
	await visible('[data-view="projects"]');
	assert.match(await session.text(await visible('[data-view="projects"]')), /No projects yet/);
	await shot('01-projects-screen');

	const folder = join(desktop.scratch, 'shop');
	mkdirSync(folder, { recursive: true });
	await seedProject(folder);
	await session.refresh();

	// The project reopens with the header menus, the navigator, the welcome area and the status bar.
	assert.equal(await session.text(await visible('button[title="Project menu"]')), 'Shop API');
	for (const region of ['header', 'left', 'tab-strip', 'editor', 'status-bar']) await visible(`[data-region="${region}"]`);
	await visible('[data-view="welcome"]');
	assert.equal(await session.execute(`return !!document.querySelector('[data-region="bottom"], [data-region="right"]');`), false);
	await shot('02-project-layout');

	await clickOn('button[aria-label="New request"]');
	await typeInto('input[aria-label="URL"]', 'https://api.example.test/users/{id}');
	await visible('[data-view="request-form"]');
	assert.equal(await session.execute(`return document.querySelector('[role="tab"][aria-selected="true"]').textContent.trim();`), 'New request');
	await clickOn('button[aria-label="Toggle bottom panel"]');
	await visible('[data-region="bottom"] [data-panel="response"]');
	await shot('03-request-form');
	await session.execute(`[...document.querySelectorAll('[aria-label="Mode"] button')].find((b) => b.textContent === 'Editor').click();`);
	await visible('[data-view="request-text"] .monaco-editor');
	await shot('03b-request-text');
	await session.execute(`[...document.querySelectorAll('[aria-label="Mode"] button')].find((b) => b.textContent === 'Form').click();`);

	// Saving needs the collections of the native side; without them the failure is shown, the tab stays.
	await clickOn('button[title="Save (Ctrl+S)"]');
	const failure = await until('the save failure toast', async () => {
		const text = await session.execute(`return document.querySelector('[data-sonner-toast]')?.textContent ?? '';`);
		return text.includes('Save failed') && text;
	});
	assert.match(failure.trim(), /^Save failed: /);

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
	session = await Session.create(desktop.driverUrl, capabilities);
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
