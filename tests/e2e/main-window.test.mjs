// The real application under a WebDriver session: its main window, the boot script and one
// command answered through the bridge.

import assert from 'node:assert/strict';
import { mkdirSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { after, before, test } from 'node:test';
import { startDesktop, artifactsDir, appCapabilities } from './support/desktop.mjs';
import { Session, until } from './support/webdriver.mjs';

const artifacts = artifactsDir();

let desktop;
let session;

before(async () => {
	mkdirSync(artifacts, { recursive: true });
	desktop = await startDesktop({ logDir: artifacts });
	session = await Session.create(desktop.driverUrl, appCapabilities);
});

after(async () => {
	// Ending the session closes the window, and with the last window the application ends.
	await session?.delete().catch(() => {});
	await desktop?.stop();
});

async function saveScreenshot(name) {
	writeFileSync(join(artifacts, `${name}.png`), await session.screenshot());
}

// A command answered through the page's own bridge, once the page has exposed it.
async function pageAnswer() {
	return until('the page to answer update_install_supported through its bridge', async () => {
		const answer = await session.executeAsync(`
			const done = arguments[arguments.length - 1];
			const page = window.__MORVANE_E2E__;
			if (!page) { done(null); return; }
			page.invoke('update_install_supported', {}).then((v) => done(String(v)), (e) => done('error: ' + e));`);
		return answer ?? false;
	});
}

const readRoot = `
	const root = document.documentElement;
	const custom = document.getElementById('morvane-custom-theme');
	const firstModule = document.head.querySelector('link[rel="modulepreload"], script[type="module"]');
	return {
		theme: root.getAttribute('data-theme'),
		dark: root.classList.contains('dark'),
		fontSize: getComputedStyle(root).fontSize,
		background: getComputedStyle(document.body).backgroundColor,
		customRule: custom ? custom.textContent : null,
		customBeforeModules: !!custom && !!firstModule &&
			!!(custom.compareDocumentPosition(firstModule) & Node.DOCUMENT_POSITION_FOLLOWING),
		size: [window.innerWidth, window.innerHeight]
	};`;

test('the main window opens on the page, applies the stored theme and zoom, and shows a command answer', async () => {
	assert.equal(await until('the page title', async () => (await session.title()) || false), 'Morvane');
	assert.equal(await pageAnswer(), 'false');

	const first = await session.execute(readRoot);
	assert.deepEqual(first.size, [1280, 800], 'the window shows the page at 1280 × 800');
	assert.equal(first.dark, true, 'a first start paints dark');
	assert.equal(first.theme, null);
	assert.equal(first.customRule, null);
	await saveScreenshot('01-first-start');

	// The page's theme store keeps a built-in theme it finds stored, so the boot script's
	// choice stays in place once the page runs; custom-theme rules are covered by the boot
	// script's own tests.
	await session.execute(`
		localStorage.setItem('morvane-theme', JSON.stringify({ id: 'solarized-light', cssId: 'solarized-light', dark: false }));
		localStorage.setItem('morvane-settings', JSON.stringify({ zoom: 120 }));`);
	await session.refresh();
	assert.equal(await pageAnswer(), 'false', 'the command answers again after the reload');

	const stored = await session.execute(readRoot);
	assert.equal(stored.theme, 'solarized-light');
	assert.equal(stored.dark, false);
	assert.equal(stored.background, 'rgb(253, 246, 227)');
	assert.equal(stored.fontSize, '15.6px', 'zoom 120 scales the root font size from 13 px');
	await saveScreenshot('02-stored-theme-and-zoom');
});
