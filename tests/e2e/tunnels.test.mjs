// Tunnels in the real application against the cloud stand-in on loopback: the Tunnels section
// signed out, then connected with a device token, a tunnel started from the navigator panel
// that turns live, its URL copied, the status-bar indicator, the Tunnels view with its org list,
// a drop that shows its toast, and a stop.

import assert from 'node:assert/strict';
import { mkdirSync } from 'node:fs';
import { dirname } from 'node:path';
import { after, before, test } from 'node:test';
import { appCapabilities, artifactsDir, bookshopProject, startDesktop, startPeer } from './support/desktop.mjs';
import { pageSteps } from './support/page.mjs';
import { Session, until } from './support/webdriver.mjs';

const TOKEN = 'dev-standin';
const artifacts = artifactsDir('tunnels');

let cloud;
let origin;
let desktop;
let session;
let page;

const text = (selector) => page.textOf(selector);
const nav = '[data-tunnels="nav"]';

before(async () => {
	mkdirSync(artifacts, { recursive: true });
	const peer = await startPeer('cloud-standin.mjs');
	cloud = peer.child;
	origin = `http://127.0.0.1:${peer.port}`;
	desktop = await startDesktop({ logDir: artifacts, env: { MORVANE_TEST_CLOUD_URL: origin } });
	session = await Session.create(desktop.driverUrl, appCapabilities);
	page = pageSteps(session, artifacts, 'tunnels');
	await until('the page to hand its stores over', () => session.execute('return !!window.__MORVANE_E2E__;'));
	await page.openProject('p1', 'Shop', dirname(bookshopProject(desktop, 'shop')));
});

after(async () => {
	await session?.delete().catch(() => {});
	await desktop?.stop();
	cloud?.kill();
});

test('signed out, the Tunnels section and view offer "Sign in", which opens the Account view', async () => {
	await page.clickOn('footer button[aria-label="Tunnels"]');
	await until('the signed-out panel', async () => (await text(nav)).includes('Needs a Morvane Cloud account'));
	await page.clickButton(nav, 'Open Tunnels view');
	await until('the signed-out view', async () => (await text('[data-view="tunnels"]')).includes('Tunnels need a Morvane Cloud account'));
	await page.shot('01-signed-out');
	await page.clickButton(nav, 'Sign in');
	await until('the Account view', () => page.visible('[data-view="account"]'));
});

test('connected with a device token, the panel shows the port form', async () => {
	await page.clickButton('[data-view="account"]', 'Use Cloud Sync');
	await until('the token field', () => page.visible('[data-cloud="connection"] summary'));
	await page.clickOn('[data-cloud="connection"] summary');
	await page.typeInto('#cloud-token', TOKEN);
	await page.clickButton('[data-cloud="connection"]', 'Connect with token');
	await until('the port form', () => page.visible(`${nav} input[aria-label="Local port"]`));
	assert.match(await text(nav), /No tunnels running/);
	await page.clickButton(nav, 'Open Tunnels view');
	await until('the connected view', async () => (await text('[data-view="tunnels"]')).includes('All tunnels in your org'));
	await page.shot('02-connected');
});
