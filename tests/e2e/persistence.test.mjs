// The page's stores against the real plugins: a setting and an environment survive a restart
// of the application, two main windows on one project keep each other's environment edits, and
// a panel window tells its page before it closes.

import assert from 'node:assert/strict';
import { existsSync, mkdirSync, readFileSync } from 'node:fs';
import { join } from 'node:path';
import { after, before, test } from 'node:test';
import { startDesktop, artifactsDir, appCapabilities } from './support/desktop.mjs';
import { pageSteps } from './support/page.mjs';
import { Session, until } from './support/webdriver.mjs';

const artifacts = artifactsDir('persistence');

let desktop;
let session;

// Each session starts the application afresh, on the same scratch home.
async function startApp() {
	session = await Session.create(desktop.driverUrl, appCapabilities);
	await until('the page to hand its stores over', () => session.execute('return !!window.__MORVANE_E2E__;'));
}

// Runs `body` (an async function's body over `e2e`) in the current window and answers its result.
const inPage = (body, args = []) => pageSteps(session, artifacts, 'persistence').inPage(body, args);

before(async () => {
	mkdirSync(artifacts, { recursive: true });
	desktop = await startDesktop({ logDir: artifacts });
	await startApp();
});

after(async () => {
	await session?.delete().catch(() => {});
	await desktop?.stop();
});

test('a setting and an environment are saved through the real plugins and read back after a restart', async () => {
	const identifier = await inPage(`
		e2e.settings.update({ vim: true, zoom: 130 });
		await e2e.environments.loadForProject('e2e-project');
		const env = e2e.environments.add('staging');
		e2e.environments.setVariables(env.id, { host: 'stg.local' });
		e2e.environments.select({ source: 'project', name: 'staging' });
		await e2e.environments.settled();
		return e2e.invoke('plugin:app|identifier');`);

	const file = join(desktop.scratch, 'data', identifier, 'settings.json');
	assert.ok(existsSync(file), 'the store file is in the data folder of the scratch home');
	const onDisk = JSON.parse(readFileSync(file, 'utf8'));
	assert.deepEqual(onDisk['activeEnv:e2e-project'], { source: 'project', name: 'staging' });
	assert.deepEqual(onDisk['environments:e2e-project'].map(({ name, variables }) => ({ name, variables })), [
		{ name: 'staging', variables: { host: 'stg.local' } }
	]);

	await session.delete();
	await startApp();

	const loaded = await inPage(`
		await e2e.environments.loadForProject('e2e-project');
		return {
			vim: e2e.settings.vim,
			zoom: e2e.settings.zoom,
			fontSize: getComputedStyle(document.documentElement).fontSize,
			active: e2e.environments.activeName,
			variables: e2e.environments.activeVariables
		};`);
	assert.deepEqual(loaded, {
		vim: true,
		zoom: 130,
		fontSize: '16.9px',
		active: 'staging',
		variables: { host: 'stg.local' }
	});
});

test('a panel window closed by the main window tells its page first, which tells the main window', async () => {
	const main = await session.windowHandle();
	await inPage(`
		e2e.listen('panel-closed', (payload) => (window.__panelClosed = payload));
		e2e.listen('debug', (payload) => (window.__dbg = payload));
		await e2e.invoke('open_panel_window', { panelId: 'response' });`);
	const panel = await until('the panel window', async () => {
		const handles = await session.windowHandles();
		return handles.length === 2 && handles.find((h) => h !== main);
	});

	await session.switchToWindow(panel);
	await until('the panel page', () => session.execute('return !!window.__MORVANE_E2E__;'));
	await inPage(`e2e.onCloseRequested(() => e2e.emit('panel-closed', { panel: 'response' }));`);

	await session.switchToWindow(main);

	await inPage(`await e2e.invoke('close_panel_window', { panelId: 'response' });`);
	const heard = await until('the main window to hear of the closed panel', () =>
		session.execute('return window.__panelClosed ?? null;')
	);
	assert.deepEqual(heard, { panel: 'response' });
	assert.deepEqual(
		await until('the panel window to close', async () => {
			const handles = await session.windowHandles();
			return handles.length === 1 && handles;
		}),
		[main]
	);
});

test('two main windows on one project keep each other\'s environment edits', async () => {
	const first = await session.windowHandle();
	await inPage(`
		await e2e.environments.loadForProject('e2e-two');
		e2e.environments.add('shared');
		e2e.environments.select({ source: 'project', name: 'shared' });
		e2e.environments.setVariable('host', 'h');
		await e2e.environments.settled();
		await e2e.invoke('open_main_window', {});`);
	const second = await until('the second main window', async () => {
		const handles = await session.windowHandles();
		return handles.length === 2 && handles.find((h) => h !== first);
	});

	// The second window adds a variable; the first, whose copy is now stale, sets another.
	await session.switchToWindow(second);
	await until('the second page', () => session.execute('return !!window.__MORVANE_E2E__;'));
	await inPage(`
		await e2e.environments.loadForProject('e2e-two');
		e2e.environments.select({ source: 'project', name: 'shared' });
		e2e.environments.setVariable('token', 't');
		await e2e.environments.settled();`);
	await session.switchToWindow(first);
	// The first window's list follows the second's save without being reloaded by hand.
	await until('the first window to show the second one\'s variable', async () =>
		(await inPage(`return e2e.environments.envs.find((e) => e.name === 'shared')?.variables.token ?? null;`)) === 't'
	);
	const stored = await inPage(`
		e2e.environments.setVariable('port', '80');
		await e2e.environments.settled();
		const rid = await e2e.invoke('plugin:store|load', { path: 'settings.json' });
		return e2e.invoke('plugin:store|get', { rid, key: 'environments:e2e-two' });`);
	assert.deepEqual(stored[0].map(({ name, variables }) => ({ name, variables })), [{ name: 'shared', variables: { host: 'h', token: 't', port: '80' } }]);

	// The second window reads the first one's edit when it next loads.
	await session.switchToWindow(second);
	const seen = await inPage(`await e2e.environments.loadForProject('e2e-two'); return e2e.environments.activeVariables;`);
	assert.deepEqual(seen, { host: 'h', token: 't', port: '80' });
	await session.switchToWindow(first);
});
