// Tunnels in the real application against the cloud stand-in on loopback: the Tunnels section
// signed out, then connected with a device token, a tunnel started from the navigator panel
// that turns live, its URL copied, the status-bar indicator, the Tunnels view with its org list,
// a drop that shows its toast, and a stop.

import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { mkdirSync, writeFileSync } from 'node:fs';
import { createServer } from 'node:http';
import { dirname, join } from 'node:path';
import { after, before, test } from 'node:test';
import { appCapabilities, artifactsDir, bookshopProject, freePort, peerPath, startDesktop, startPeer } from './support/desktop.mjs';
import { pageSteps } from './support/page.mjs';
import { Session, until } from './support/webdriver.mjs';

const TOKEN = 'dev-standin';
const artifacts = artifactsDir('tunnels');

let cloud;
let origin;
let edge;
let edgeOrigin;
let publicPort;
const locals = [];
let desktop;
let session;
let page;

const text = (selector) => page.textOf(selector);
const nav = '[data-tunnels="nav"]';
const view = '[data-view="tunnels"]';
const indicator = '[data-tunnel-indicator]';

/** A local server the tunnels forward to, naming itself in every answer. */
async function localServer(name) {
	const server = createServer((req, res) => {
		if (req.url === '/openapi.json') {
			res.writeHead(200, { 'content-type': 'application/json' });
			return res.end(JSON.stringify({ openapi: '3.0.3', info: { title: name, version: '1' }, paths: {} }));
		}
		res.end(`hello from ${name}`);
	});
	await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
	locals.push(server);
	return server.address().port;
}

/** What the edge's public port answers: the local server at the far end of the live tunnel. */
async function throughEdge() {
	const res = await fetch(`http://127.0.0.1:${publicPort}/`);
	return res.text();
}

const edgeControl = async (path) => (await fetch(`${edgeOrigin}${path}`)).json();
const toastShown = (wanted) =>
	until(`the toast ${wanted}`, () =>
		session.execute(`return [...document.querySelectorAll('[data-sonner-toast]')].some((t) => t.textContent.includes(arguments[0]));`, [wanted])
	);
const indicatorTone = () => session.execute(`return document.querySelector('${indicator} svg')?.getAttribute('class') ?? '';`);

let appPort;
let providerPort;

before(async () => {
	mkdirSync(artifacts, { recursive: true });
	const peer = await startPeer('cloud-standin.mjs');
	cloud = peer.child;
	origin = `http://127.0.0.1:${peer.port}`;
	const edgePort = await freePort();
	publicPort = await freePort();
	edge = spawn('node', [peerPath('tunnel-edge.mjs'), String(edgePort), String(publicPort)], { stdio: 'inherit' });
	edgeOrigin = `http://127.0.0.1:${edgePort}`;
	await until('the tunnel edge', () => edgeControl('/__stats').catch(() => null));
	appPort = await localServer('the app');
	providerPort = await localServer('the orders API');

	desktop = await startDesktop({ logDir: artifacts, env: { MORVANE_TEST_CLOUD_URL: origin, MORVANE_TEST_TUNNEL_URL: `ws://127.0.0.1:${edgePort}` } });
	const folder = dirname(bookshopProject(desktop, 'shop'));
	mkdirSync(join(folder, '.morvane', 'providers'), { recursive: true });
	writeFileSync(join(folder, '.morvane', 'providers', 'orders.yaml'), `id: orders\nname: Orders API\nurl: http://127.0.0.1:${providerPort}/openapi.json\n`);
	session = await Session.create(desktop.driverUrl, appCapabilities);
	page = pageSteps(session, artifacts, 'tunnels');
	await until('the page to hand its stores over', () => session.execute('return !!window.__MORVANE_E2E__;'));
	await page.openProject('p1', 'Shop', folder);
});

after(async () => {
	await session?.delete().catch(() => {});
	await desktop?.stop();
	cloud?.kill();
	edge?.kill();
	for (const server of locals) server.close();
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

test('a tunnel started from the panel turns live, forwards to the local port, and its URL is copied', async () => {
	await page.typeInto(`${nav} input[aria-label="Local port"]`, String(appPort), { clear: true });
	await page.clickButton(nav, 'Tunnel');
	const row = `${nav} [data-tunnel]`;
	await until('the live row', async () => (await text(`${row} [data-tunnel-state]`)) === 'live');
	assert.match(await text(row), new RegExp(`localhost:${appPort}\\s*→:${appPort}\\s*https://t1\\.tunnels\\.test`));
	assert.equal(await throughEdge(), 'hello from the app');
	await page.clickOn(`${row} button[aria-label="Copy public URL"]`);
	await until('the check mark', () => session.execute(`return !!document.querySelector('${row} button[aria-label="Copy public URL"] .lucide-check');`));
	assert.equal(await page.inPage(`return e2e.invoke('plugin:clipboard-manager|read_text');`), 'https://t1.tunnels.test');
	assert.equal(await text(indicator), 'tunnel');
	assert.equal(await session.execute(`return document.querySelector('${indicator}').title;`), '1 tunnel running');
	assert.match(await indicatorTone(), /text-emerald-500/);
	await page.shot('03-live');
});

test('the view shows time left, tunnels a provider in one click, and marks this machine in the org list', async () => {
	await page.clickButton(nav, 'Open Tunnels view');
	const card = `${view} [data-tunnel]`;
	await until('the card', async () => (await text(card)).includes(`→ localhost:${appPort} · live ·`));
	assert.match(await text(card), /(59m|1h 0m) left/);

	// Ninety minutes and a little from now, so the second tunnel reads "1h 30m left".
	await fetch(`${origin}/__tunnels?expiresAt=${encodeURIComponent(new Date(Date.now() + 90 * 60_000 + 20_000).toISOString())}`);
	const provider = `${view} [data-tunnel-provider="orders"]`;
	await until('the provider row', async () => (await text(provider)).includes(`localhost:${providerPort}`));
	await page.clickButton(provider, 'Tunnel');
	await until('the provider tunneled', async () => (await text(provider)).includes('Tunneled'));
	const second = `${view} [data-tunnel="tun_2"]`;
	await until('the provider tunnel live', async () => (await text(second)).includes('· live ·'));
	assert.match(await text(second), /Orders API[\s\S]*1h 30m left/);
	assert.equal(await text(indicator), '2 tunnels');

	await page.clickOn(`${view} button[aria-label="Refresh from cloud"]`);
	const org = `${view} [data-remote-tunnel="tun_1"]`;
	await until('the org row', async () => (await text(org)).includes('this machine'));
	assert.match(await text(org), /Port \d+\s*this machine\s*no client\s*https:\/\/t1\.tunnels\.test/);
	await page.shot('04-view');
});

test('a drop reads "reconnecting…" in amber until the session is back', async () => {
	await edgeControl('/__drop');
	await until('the reconnecting card', async () => (await text(`${view} [data-tunnel="tun_2"]`)).includes('reconnecting…'));
	assert.match(await indicatorTone(), /text-amber-500/);
	await until('live again', async () => (await text(`${view} [data-tunnel="tun_2"]`)).includes('· live ·'));
	assert.match(await indicatorTone(), /text-emerald-500/);
});

test('a drop the edge refuses to resume shows its toast and leaves the lists', async () => {
	await edgeControl('/__revoke');
	await edgeControl('/__drop');
	await toastShown('Tunnel "Orders API" disconnected:');
	await until('the card gone', async () => !(await session.execute(`return !!document.querySelector('${view} [data-tunnel="tun_2"]');`)));
	await until('one tunnel left', async () => (await text(indicator)) === 'tunnel');
	await until('the provider offered again', async () => (await text(`${view} [data-tunnel-provider="orders"]`)).includes('Tunnel'));
	await page.shot('05-dropped');
});

test('stop ends the last tunnel, deletes it at the cloud and takes the indicator away', async () => {
	await page.clickOn(`${nav} [data-tunnel] button[aria-label="Stop tunnel"]`);
	await until('no tunnels', async () => (await text(nav)).includes('No tunnels running'));
	await until('the indicator gone', async () => !(await session.execute(`return !!document.querySelector('${indicator}');`)));
	const remote = await (await fetch(`${origin}/api/tunnels`, { headers: { authorization: `Bearer ${TOKEN}` } })).json();
	assert.deepEqual(remote.tunnels.map((t) => t.id).includes('tun_1'), false);
	await until('the local server unreachable through the edge', async () => (await throughEdge().catch(() => '')) !== 'hello from the app');
});
