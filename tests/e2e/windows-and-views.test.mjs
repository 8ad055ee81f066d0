// The window and its views in the real application: the Response popped out and docked back by
// its own window's close.

import assert from 'node:assert/strict';
import { mkdirSync } from 'node:fs';
import { join } from 'node:path';
import { after, before, test } from 'node:test';
import { startDesktop, artifactsDir, appCapabilities } from './support/desktop.mjs';
import { pageSteps } from './support/page.mjs';
import { Session, until } from './support/webdriver.mjs';

const artifacts = artifactsDir('windows-and-views');

let desktop;
let session;
let page;

before(async () => {
	mkdirSync(artifacts, { recursive: true });
	desktop = await startDesktop({ logDir: artifacts });
	session = await Session.create(desktop.driverUrl, appCapabilities);
	page = pageSteps(session, artifacts, 'views');
	await until('the page to hand its stores over', () => session.execute('return !!window.__MORVANE_E2E__;'));
	const folder = join(desktop.scratch, 'shop');
	mkdirSync(folder, { recursive: true });
	await page.openProject('e2e-views', 'Shop API', folder);
});

after(async () => {
	await session?.delete().catch(() => {});
	await desktop?.stop();
});

// Runs `steps`, keeping a screenshot of the window as it was when one failed.
async function withFailureShot(steps) {
	try {
		await steps();
	} catch (error) {
		await page.shot('failure').catch(() => {});
		throw error;
	}
}

const windowHandles = () => session.windowHandles();

test('closing the detached Response by its window shows it docked again', () =>
	withFailureShot(async () => {
		await page.clickOn('button[aria-label="New request"]');
		await page.clickOn('button[aria-label="Toggle bottom panel"]');
		await page.visible('[data-region="bottom"] [data-panel="response"]');
		const main = await session.windowHandle();
		await page.clickOn('button[aria-label="Open Response in its own window"]');
		await until('the panel window', async () => (await windowHandles()).length === 2);
		assert.match(await page.textOf('[data-region="bottom"]'), /Response is open in its own window\./);

		// The same request the window manager makes for a click on the close button.
		const panel = (await windowHandles()).find((h) => h !== main);
		await session.switchToWindow(panel);
		await page.visible('[data-panel-window="response"]');
		await page.shot('01-response-window');
		await session.execute(`window.webkit.messageHandlers.morvane.postMessage(JSON.stringify({ cmd: 'plugin:window|close', args: {} })); return true;`);
		await session.switchToWindow(main);
		await until('the panel window to close', async () => (await windowHandles()).length === 1);
		await page.visible('[data-region="bottom"] [data-panel="response"]');
		assert.doesNotMatch(await page.textOf('[data-region="bottom"]'), /open in its own window/);
		await page.shot('02-response-docked-again');
	}));
