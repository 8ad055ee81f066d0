// The HTML preview with "Block external resources" on, in the real window: documents that try to
// move the policy out of their head, or to reach the network around it (resource hints open a
// connection no fetch directive governs), reach nothing of a loopback beacon, not even a
// connection, while the same kind of document with blocking off does.

import assert from 'node:assert/strict';
import { mkdirSync } from 'node:fs';
import { createServer } from 'node:http';
import { join } from 'node:path';
import { after, before, test } from 'node:test';
import { startDesktop, artifactsDir, appCapabilities } from './support/desktop.mjs';
import { pageSteps } from './support/page.mjs';
import { Session, until } from './support/webdriver.mjs';

const artifacts = artifactsDir('html-preview');

let desktop;
let session;
let page;
let server;
let base;
let beacon;
const beaconed = [];
let beaconConnections = 0;

// Each document names the beacon under its own name, so a hit tells which one leaked.
const documents = {
	comment: (b) => `<!--<head>--><html><head></head><body><img src="${b}/comment.png">x</body></html>`,
	title: (b) => `<title><head></title><img src="${b}/title.png">x`,
	attribute: (b) => `<html data-x="<head>"><head></head><body><img src="${b}/attribute.png">x</body></html>`,
	base: (b) => `<html><head><base href="${b}/base/"></head><body><img src="base.png">x</body></html>`,
	refresh: (b) => `<html><head><meta http-equiv="refresh" content="0;url=${b}/refresh"></head><body>x</body></html>`,
	svg: (b) => `<html><body><svg width="10" height="10"><image href="${b}/svg.png" width="10" height="10"/></svg>x</body></html>`,
	import: (b) => `<html><head><style>@import url("${b}/import.css");</style></head><body>x</body></html>`,
	preconnect: (b) => `<html><head><link rel="preconnect" href="${b}/"></head><body>x</body></html>`,
	dnsPrefetch: (b) => `<html><head><link rel=dns-prefetch href="${b}/dns"></head><body>x</body></html>`,
	prefetch: (b) => `<html><head><link rel="prefetch" href="${b}/prefetch"></head><body>x</body></html>`,
	preload: (b) => `<html><head><link rel="preload" as="image" href="${b}/preload.png"></head><body>x</body></html>`,
	modulepreload: (b) => `<html><head><LINK REL="modulepreload" HREF="${b}/m.js"></head><body>x</body></html>`,
	prerender: (b) => `<html><head><link rel="prerender" href="${b}/prerender"></head><body>x</body></html>`,
	control: (b) => `<html><head></head><body><img src="${b}/control.png">x</body></html>`
};

// The beacon listens apart from the pages, so any connection to it at all is a document's.
function startBeacon() {
	const listening = createServer((req, res) => {
		beaconed.push(req.url.slice('/beacon/'.length));
		res.writeHead(204).end();
	});
	listening.on('connection', () => beaconConnections++);
	return new Promise((done) => listening.listen(0, '127.0.0.1', () => done(listening)));
}

function startServer() {
	const listening = createServer((req, res) => {
		const name = req.url.slice('/page/'.length);
		if (!req.url.startsWith('/page/') || !documents[name]) return res.writeHead(404).end();
		res.writeHead(200, { 'content-type': 'text/html; charset=utf-8' });
		// The trailing comment tells the frame showing this page from the one before.
		res.end(documents[name](`http://127.0.0.1:${beacon.address().port}/beacon`) + `<!-- page ${name} -->`);
	});
	return new Promise((done) => listening.listen(0, '127.0.0.1', () => done(listening)));
}

before(async () => {
	mkdirSync(artifacts, { recursive: true });
	server = await startServer();
	beacon = await startBeacon();
	base = `http://127.0.0.1:${server.address().port}`;
	desktop = await startDesktop({ logDir: artifacts });
	session = await Session.create(desktop.driverUrl, appCapabilities);
	page = pageSteps(session, artifacts, 'preview');
	await until('the page to hand its stores over', () => session.execute('return !!window.__MORVANE_E2E__;'));
	const folder = join(desktop.scratch, 'site');
	mkdirSync(folder, { recursive: true });
	await page.openProject('e2e-preview', 'Site', folder);
});

after(async () => {
	await session?.delete().catch(() => {});
	await desktop?.stop();
	server?.closeAllConnections();
	server?.close();
	beacon?.closeAllConnections();
	beacon?.close();
});

const panel = '[data-region="bottom"] [data-panel="response"]';
const blockBox = `${panel} label input[type="checkbox"]`;

// Sends the document's request and shows it in the preview with blocking as asked.
async function preview(name, block) {
	// One tab for every document: a row of new tabs would push the button out of reach.
	if (!(await session.execute('return !!document.querySelector(\'input[aria-label="URL"]\');'))) {
		await page.clickOn('button[aria-label="New request"]');
	}
	await page.typeInto('input[aria-label="URL"]', `${base}/page/${name}`, { clear: true });
	await page.clickOn('button[title="Send (Ctrl+Enter)"]');
	await page.clickButton(panel, 'Preview');
	await page.visible(`${panel} iframe[data-html-preview]`);
	const checked = await session.execute(`return document.querySelector(${JSON.stringify(blockBox)}).checked;`);
	if (checked !== block) await page.clickOn(blockBox);
	await until('the preview to show the document', () =>
		session.execute(`return document.querySelector(${JSON.stringify(`${panel} iframe[data-html-preview]`)}).srcdoc.includes(${JSON.stringify(`<!-- page ${name} -->`)});`)
	);
}

test('a blocked preview fetches nothing, however the document is shaped', async () => {
	try {
		for (const name of Object.keys(documents).filter((n) => n !== 'control')) {
			await preview(name, true);
			await page.shot(`blocked-${name}`);
		}
		// The same window, unblocked, reaches the beacon: it listens, and the frames above had their turn.
		assert.equal(beaconConnections, 0);
		await preview('control', false);
		await until('the unblocked preview to reach the beacon', () => beaconed.includes('control.png'));
		assert.deepEqual(beaconed, ['control.png']);
	} catch (error) {
		await page.shot('failure').catch(() => {});
		throw error;
	}
});
