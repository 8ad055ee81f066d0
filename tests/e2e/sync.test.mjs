// Cloud sync in the real application against the cloud stand-in on loopback: a browser sign-in
// whose browser the test plays, a project folder linked to a workspace and pushed by the link's
// first cycle, a conflict made by another client and settled with "Take remote", and the settings
// backed up from this home and installed on a second one connected with a device token.

import assert from 'node:assert/strict';
import { mkdirSync, readFileSync, writeFileSync } from 'node:fs';
import { dirname } from 'node:path';
import { after, before, test } from 'node:test';
import { appCapabilities, artifactsDir, bookshopProject, recordingBrowser, startDesktop, startPeer } from './support/desktop.mjs';
import { pageSteps } from './support/page.mjs';
import { Session, until } from './support/webdriver.mjs';

const TOKEN = 'dev-standin';
const WORKSPACE = 'ws-team';

let cloud;
let origin;
const homes = [];

/** One application on a scratch home of its own, pointed at the stand-in. */
async function openHome(name) {
	const artifacts = artifactsDir('sync', name);
	mkdirSync(artifacts, { recursive: true });
	const desktop = await startDesktop({ logDir: artifacts, env: { MORVANE_TEST_CLOUD_URL: origin } });
	const home = { desktop, opened: recordingBrowser(desktop) };
	homes.push(home);
	home.session = await Session.create(desktop.driverUrl, appCapabilities);
	home.page = pageSteps(home.session, artifacts, name);
	await until('the page to hand its stores over', () => home.session.execute('return !!window.__MORVANE_E2E__;'));
	home.folder = dirname(bookshopProject(desktop, 'shop'));
	await home.page.openProject('p1', 'Shop', home.folder);
	return home;
}

async function standin(path, init = {}) {
	const res = await fetch(`${origin}${path}`, { ...init, headers: { authorization: `Bearer ${TOKEN}`, ...(init.headers ?? {}) } });
	return res.status === 204 || res.status === 404 ? null : res.json();
}

const remoteDocs = async () => (await standin(`/api/workspaces/${WORKSPACE}/documents`)).documents;
const text = (home, selector) => home.page.textOf(selector);

before(async () => {
	const peer = await startPeer('cloud-standin.mjs');
	cloud = peer.child;
	origin = `http://127.0.0.1:${peer.port}`;
});

after(async () => {
	for (const home of homes) {
		await home.session?.delete().catch(() => {});
		await home.desktop.stop();
	}
	cloud?.kill();
});

let a;

test('signs in through the browser and shows the user in the header', async () => {
	a = await openHome('a');
	await a.page.clickOn('[data-account-button]');
	await until('the Account view', () => a.page.visible('[data-view="account"]'));
	await a.page.clickButton('[data-view="account"]', 'Sign in with browser');
	const url = await until('the sign-in page in the browser', () => a.opened().find((u) => u.startsWith(`${origin}/device?`)));
	// The stand-in's page sends the browser on to the app's loopback listener with the token.
	const page = await fetch(url, { redirect: 'manual' });
	await fetch(page.headers.get('location'));
	await until('the signed-in header', async () => (await text(a, '[data-account-button]')).includes('Ada Lovelace'));
	assert.match(await text(a, '[data-view="account"]'), /org_1/);
	await until('the service it is connected to', async () => (await text(a, '[data-view="account"]')).includes(`Connected to${origin}`));
	await a.page.shot('01-signed-in');
});

test('links the folder to a workspace, whose first cycle pushes the collection', async () => {
	await a.page.clickButton('[data-view="account"]', 'Open Cloud Sync');
	await until('the unlinked project', async () => (await text(a, '[data-cloud="project-link"]')).includes("This project isn't linked"));
	await a.page.clickButton('[data-cloud="project-link"]', 'Link workspace…');
	await a.page.clickButton('[data-cloud="workspaces"]', 'Team');
	await until('the pushed collection', async () => (await remoteDocs()).some((d) => d.kind === 'collection' && d.name === 'bookshop'));
	await until('the synced indicator', async () => (await text(a, '[data-sync-indicator]')).includes('synced'));
	assert.match(await text(a, '[data-cloud="project-link"]'), /Linked to\s*Team/);
	await a.page.shot('02-linked');
});

test('a document changed here and by another client becomes a conflict, settled by taking the remote copy', async () => {
	const remote = await standin(`/api/workspaces/${WORKSPACE}/documents/collection/bookshop`);
	const doc = { ...remote.doc, name: 'Bookshop from the cloud' };
	await fetch(`${origin}/__put?ws=${WORKSPACE}&kind=collection&name=bookshop&doc=${encodeURIComponent(JSON.stringify(doc))}`);
	const file = `${a.folder}/bookshop.yaml`;
	writeFileSync(file, readFileSync(file, 'utf8').replace('name: Bookshop', 'name: Bookshop edited here'));
	await a.page.clickButton('[data-cloud="sync"]', 'Push');
	const row = '[data-conflict="collection/bookshop"]';
	await until('the conflict row', async () => (await text(a, row)).includes('collection · server v'));
	assert.match(await text(a, '[data-sync-indicator]'), /1 conflict/);
	await a.page.shot('03-conflict');
	await a.page.clickButton(row, 'Take remote');
	await until('the remote copy on disk', () => readFileSync(file, 'utf8').includes('Bookshop from the cloud'));
	await until('the conflict gone', async () => (await text(a, '[data-cloud="sync"]')).includes('These changed both') === false);
});

test('settings backed up on one home install on another connected with a device token', async () => {
	await a.page.inPage(`e2e.settings.update({ specPollMs: 45000 });`);
	await a.page.clickButton('[data-cloud="settings-backup"]', 'Back up settings');
	await until('the backup', async () => (await standin('/api/user/settings'))?.doc?.specPollMs === 45000);
	const backup = await standin('/api/user/settings');
	assert.equal(Object.keys(backup.doc)[0], 'theme');
	await until('the last backup line', async () => (await text(a, '[data-cloud="settings-backup"]')).includes('Last backed up'));

	const b = await openHome('b');
	await b.page.clickOn('[data-account-button]');
	await b.page.clickButton('[data-view="account"]', 'Use Cloud Sync');
	await until('the token field', () => b.page.visible('[data-cloud="connection"] summary'));
	await b.page.clickOn('[data-cloud="connection"] summary');
	await b.page.typeInto('#cloud-token', `  ${TOKEN}  `);
	await b.page.clickButton('[data-cloud="connection"]', 'Connect with token');
	await until('the backup section', () => b.page.visible('[data-cloud="settings-backup"]'));
	await until('the install button', () =>
		b.session.execute(`return [...document.querySelectorAll('[data-cloud="settings-backup"] button')].some((e) => e.textContent.includes('Install from cloud') && !e.disabled);`)
	);
	await b.page.clickButton('[data-cloud="settings-backup"]', 'Install from cloud');
	await b.page.clickButton('[data-cloud="settings-backup"]', 'Install');
	await until('the installed setting', async () => (await b.page.inPage('return e2e.settings.current.specPollMs;')) === 45000);
	await b.page.shot('04-installed');
});
