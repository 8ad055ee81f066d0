// Cloud sync in the real application against the cloud stand-in on loopback: a browser sign-in
// whose browser the test plays, a project folder linked to a workspace and pushed by the link's
// first cycle, a conflict made by another client and settled with "Take remote", a request tab
// never saved over what a pull brought unasked, an unsaved chain and auth provider left alone by a
// pull, and the settings backed up from this home and installed on a second one connected with a device token.

import assert from 'node:assert/strict';
import { mkdirSync, readFileSync, writeFileSync } from 'node:fs';
import { dirname } from 'node:path';
import { after, before, test } from 'node:test';
import { appCapabilities, artifactsDir, bookshopProject, recordingBrowser, startDesktop, startPeer } from './support/desktop.mjs';
import { KEYS, pageSteps } from './support/page.mjs';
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

test('a request edited in a tab is marked when a pull changes it, and never saved over that change without the user choosing', async () => {
	const file = `${a.folder}/bookshop.yaml`;
	const id = await a.page.inPage(
		`const c = await e2e.invoke('read_collection', { path: args[0] }); return e2e.tabs.openCollectionRequest(args[0], 0, c.requests[0]).id;`,
		[file]
	);
	await a.page.typeInto('input[aria-label="URL"]', 'http://mine.test/books', { clear: true });
	// A teammate adds a header to the same request; the Pull button brings it down.
	const remote = await standin(`/api/workspaces/${WORKSPACE}/documents/collection/bookshop`);
	remote.doc.requests[0].headers = { ...remote.doc.requests[0].headers, 'X-Team': 'teammate' };
	await fetch(`${origin}/__put?ws=${WORKSPACE}&kind=collection&name=bookshop&doc=${encodeURIComponent(JSON.stringify(remote.doc))}`);
	await a.page.clickOn('[data-sync-indicator]');
	await a.page.clickButton('[data-cloud="sync"]', 'Pull');
	await until("the teammate's change on disk", () => readFileSync(file, 'utf8').includes('X-Team'));
	await a.page.inPage('e2e.tabs.activate(args[0]);', [id]);
	await a.page.visible('[data-region="tab-strip"] [role="tab"][aria-selected="true"] [data-changed-on-disk]');
	// The native question, answered here: first cancelled, then both changes kept.
	await a.page.answerChoices([null, 0]);
	await a.page.inPage('await e2e.tabs.saveActiveRequest();');
	assert.match((await a.page.questions())[0], /changed in its file since this tab opened it.*The two changes touch different fields\.$/);
	assert.ok(!readFileSync(file, 'utf8').includes('mine.test'));
	assert.equal(await a.session.execute('return document.querySelector(\'input[aria-label="URL"]\').value;'), 'http://mine.test/books');
	await a.page.shot('04-marked-and-kept');
	await a.page.inPage('await e2e.tabs.saveActiveRequest();');
	assert.equal((await a.page.questions()).length, 2);
	const saved = readFileSync(file, 'utf8');
	assert.ok(saved.includes('mine.test') && saved.includes('X-Team'), saved);
	assert.equal(await a.session.execute('return !!document.querySelector(\'[data-changed-on-disk]\');'), false);
	// Saved once by choice, the tab's next save asks nothing.
	await a.page.inPage('await e2e.tabs.saveActiveRequest();');
	assert.equal((await a.page.questions()).length, 2);
	await a.page.clickOn('[data-sync-indicator]');
});

test("a tab saves into its own request after a pull shifted it, and offers it back as new once a pull removed it", async () => {
	const { page, session } = a;
	const file = `${a.folder}/bookshop.yaml`;
	const requestsOnDisk = () => page.inPage(`return (await e2e.invoke('read_collection', { path: args[0] })).requests.map((r) => r.name);`, [file]);
	// A teammate's change is made on what this home pushed last (`pushed` shows in it), so the
	// pull brings it without a conflict.
	const pushRemote = async (pushed, change) => {
		await until('this home pushed', async () => JSON.stringify(await standin(`/api/workspaces/${WORKSPACE}/documents/collection/bookshop`)).includes(pushed));
		const remote = await standin(`/api/workspaces/${WORKSPACE}/documents/collection/bookshop`);
		change(remote.doc);
		await fetch(`${origin}/__put?ws=${WORKSPACE}&kind=collection&name=bookshop&doc=${encodeURIComponent(JSON.stringify(remote.doc))}`);
	};
	const pull = async (seen) => {
		await page.clickOn('[data-sync-indicator]');
		await page.clickButton('[data-cloud="sync"]', 'Pull');
		await until('the pull on disk', () => seen(readFileSync(file, 'utf8')));
		await page.clickOn('[data-sync-indicator]');
		// The Cloud Sync view took the focus: back to the request's tab, as a user would click it.
		await until('the tab of "Get book" in front', () =>
			session.execute(`const tab = [...document.querySelectorAll('[role="tablist"] [role="tab"]')].find((t) => t.textContent.trim() === 'Get book'); tab?.click(); return tab?.getAttribute('aria-selected') === 'true';`)
		);
	};
	await page.withFailureShot(async () => {
		await page.clickOn('[data-panel="navigator"] button[aria-label="Independent requests"]');
		const tree = '[data-panel="navigator"] [role="tree"]';
		if ((await session.execute(`return document.querySelector('${tree} > li')?.getAttribute('aria-expanded');`)) !== 'true')
			await page.clickOn(`${tree} > li > button`);
		await until('the row of "Get book"', () =>
			session.execute(`const row = [...document.querySelectorAll('${tree} [role="group"] button')].find((b) => b.textContent.replace(/\\s+/g, ' ').trim() === 'GET Get book'); row?.click(); return !!row;`)
		);
		await until('the tab of "Get book"', async () => (await page.inPage('return e2e.tabs.active?.title;')) === 'Get book');
		await page.typeInto('input[aria-label="URL"]', 'http://mine.test/books/1', { clear: true });
		await page.inPage(`window.__asked = []; window.__answer = false;
			e2e.tabs.deps.confirm = async (m) => { window.__asked.push(m); return window.__answer; };`);

		// A teammate puts a request first: "Get book" moves down one, and the tab follows it.
		await pushRemote('http://mine.test/books', (doc) => doc.requests.unshift({ name: 'Ping', method: 'GET', url: 'http://ping.test/' }));
		await pull((text) => text.includes('ping.test'));
		await until('the pulled request in the tree', async () => (await page.textOf(tree)).includes('Ping'));
		await page.press(KEYS.ctrl, 's');
		await until('the save', () => readFileSync(file, 'utf8').includes('mine.test/books/1'));
		const saved = await requestsOnDisk();
		assert.deepEqual(saved.slice(0, 3), ['Ping', 'List books', 'Get book']);
		assert.equal((await page.inPage(`return (await e2e.invoke('read_collection', { path: args[0] })).requests[2].url;`, [file])), 'http://mine.test/books/1');
		assert.deepEqual(await page.inPage('return window.__asked;'), []);
		await page.shot('05-saved-after-shift');

		// A teammate removes it: Save names the tab's own request and writes over no other.
		await pushRemote('http://mine.test/books/1', (doc) => (doc.requests = doc.requests.filter((r) => r.name !== 'Get book')));
		await pull((text) => !text.includes('Get book'));
		await page.typeInto('input[aria-label="URL"]', 'http://mine.test/books/2', { clear: true });
		const before = readFileSync(file, 'utf8');
		const names = await requestsOnDisk();
		await page.press(KEYS.ctrl, 's');
		await until('the question', async () => (await page.inPage('return window.__asked.length;')) === 1);
		assert.match((await page.inPage('return window.__asked;'))[0], /^"Get book" is no longer in bookshop\.yaml .*Save this tab's copy as a new request\?$/);
		assert.equal(readFileSync(file, 'utf8'), before);
		assert.equal(await session.execute('return document.querySelector(\'input[aria-label="URL"]\').value;'), 'http://mine.test/books/2');
		await page.inPage('window.__answer = true;');
		await page.press(KEYS.ctrl, 's');
		await until('saved as a new request', async () => (await requestsOnDisk()).at(-1) === 'Get book');
		assert.deepEqual((await requestsOnDisk()).slice(0, -1), names);
		await page.shot('06-saved-as-new');
	});
});

test('a pull leaves an unsaved chain draft and an auth provider being edited alone', async () => {
	const { page, session } = a;
	await page.withFailureShot(async () => {
		mkdirSync(`${a.folder}/.morvane/chains`, { recursive: true });
		mkdirSync(`${a.folder}/.morvane/auth`, { recursive: true });
		writeFileSync(
			`${a.folder}/.morvane/chains/Checkout.yaml`,
			['formatVersion: 3', 'name: Checkout', 'nodes:', '  - id: n_input01', '    type: input', '    position: { x: 0, y: 0 }', 'edges: []', ''].join('\n')
		);
		writeFileSync(
			`${a.folder}/.morvane/auth/Staff.yaml`,
			'name: Staff\nkind: oauth2\noauth:\n  grant: clientCredentials\n  tokenUrl: http://127.0.0.1:9/token\n  clientId: saved-client\n  clientAuth: basic\n'
		);
		await page.openProject('p1', 'Shop', a.folder);

		// The chain gets a node it has not saved.
		await page.clickOn('[data-panel="navigator"] button[aria-label="Chains"]');
		await page.clickButton('[data-region="left"]', 'Checkout');
		const chainView = '[data-testid="chains-view"]';
		const nodes = () => session.execute('return document.querySelectorAll(\'[data-testid="chain-steps"] [data-node-id]\').length;');
		await until('the chain drawn', async () => (await nodes()) === 1);
		await page.clickButton('[data-testid="chain-steps"] > div.mt-3', 'Add step');
		await until('the palette entry', () =>
			session.find('[data-testid="palette"] button[data-kind="delay"]').then((b) => session.click(b).then(() => true), () => false)
		);
		await until('the unsaved node', async () => (await nodes()) === 2);
		const unsavedChain = () => session.execute(`return [...document.querySelectorAll('${chainView} button')].some((b) => b.textContent.trim() === 'Save' && !b.disabled);`);
		assert.equal(await unsavedChain(), true);

		// The auth provider's editor holds a change, and stays the tab in view while the pull runs.
		await page.clickOn('[data-panel="navigator"] button[aria-label="Auth providers"]');
		await page.clickButton('[data-region="left"]', 'Staff');
		const clientId = '[data-view="auth"] [aria-label="Client ID"]';
		await until('the provider editor', () => page.visible(clientId));
		await page.typeInto(clientId, '-mine');

		// A teammate renames the collection; a focus cycle pulls it and the collections read it again.
		const remote = await standin(`/api/workspaces/${WORKSPACE}/documents/collection/bookshop`);
		remote.doc.name = 'Renamed by a teammate';
		await fetch(`${origin}/__put?ws=${WORKSPACE}&kind=collection&name=bookshop&doc=${encodeURIComponent(JSON.stringify(remote.doc))}`);
		await session.execute(`window.dispatchEvent(new Event('focus')); return true;`);
		await until("the teammate's change on disk", () => readFileSync(`${a.folder}/bookshop.yaml`, 'utf8').includes('Renamed by a teammate'));
		await page.clickOn('[data-panel="navigator"] button[aria-label="Independent requests"]');
		await until('the collection read again', async () => (await text(a, '[data-region="left"]')).includes('Renamed by a teammate'));
		await page.shot('05-pull-kept-edits');
		assert.equal(await session.execute('return document.querySelector(arguments[0]).value;', [clientId]), 'saved-client-mine');
		assert.match(readFileSync(`${a.folder}/.morvane/auth/Staff.yaml`, 'utf8'), /clientId: saved-client\n/);

		await page.clickOn('[data-panel="navigator"] button[aria-label="Chains"]');
		await page.clickButton('[data-region="left"]', 'Checkout');
		await until('the chain drawn again', async () => (await nodes()) > 0);
		assert.equal(await nodes(), 2);
		assert.equal(await unsavedChain(), true);
		await page.shot('06-chain-kept');
		await page.clickOn('[data-sync-indicator]');
	});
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
