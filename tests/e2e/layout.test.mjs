// The layout a new user meets in the real window: the Response region's share of a 1280 × 800
// window with a body in it, the region leaving tabs that never show a response and coming back,
// the tab strip scrolling clear of the mode switch at 1920 px, and the Assert inspector keeping
// room for every expected value.

import assert from 'node:assert/strict';
import { mkdirSync } from 'node:fs';
import { createServer } from 'node:http';
import { join } from 'node:path';
import { after, before, test } from 'node:test';
import { startDesktop, artifactsDir, appCapabilities } from './support/desktop.mjs';
import { pageSteps } from './support/page.mjs';
import { Session, until } from './support/webdriver.mjs';

const artifacts = artifactsDir('layout');
const PETS = Array.from({ length: 40 }, (_, i) => ({ id: i, name: `pet-${i}` }));

let desktop;
let session;
let page;
let api;
let base;

before(async () => {
	mkdirSync(artifacts, { recursive: true });
	api = createServer((req, res) => {
		res.writeHead(200, { 'content-type': 'application/json' });
		res.end(JSON.stringify(PETS));
	});
	await new Promise((done) => api.listen(0, '127.0.0.1', done));
	base = `http://127.0.0.1:${api.address().port}`;
	desktop = await startDesktop({ logDir: artifacts });
	session = await Session.create(desktop.driverUrl, appCapabilities);
	page = pageSteps(session, artifacts, 'layout');
	await until('the page to hand its stores over', () => session.execute('return !!window.__MORVANE_E2E__;'));
	const folder = join(desktop.scratch, 'pets');
	mkdirSync(folder, { recursive: true });
	await page.openProject('e2e-layout', 'Pets', folder);
});

after(async () => {
	await session?.delete().catch(() => {});
	await desktop?.stop();
	api?.closeAllConnections();
	api?.close();
});

const withFailureShot = (steps) => page.withFailureShot(steps);

const response = '[data-region="bottom"] [data-panel="response"]';
const height = (selector) => session.execute(`return document.querySelector(arguments[0])?.getBoundingClientRect().height ?? 0;`, [selector]);
const bottomShown = () => session.execute(`return !!document.querySelector('[data-region="bottom"]');`);
const chooseProtocol = (value) =>
	session.execute(`const s = document.querySelector('select[aria-label="Protocol"]'); s.value = arguments[0]; s.dispatchEvent(new Event('change', { bubbles: true })); return true;`, [value]);

test('a first send at 1280 × 800 gets a Response region of a useful height', () =>
	withFailureShot(async () => {
		const rect = await session.windowRect();
		assert.deepEqual([rect.width, rect.height], [1280, 800]);
		await page.clickOn('button[aria-label="New request"]');
		await page.typeInto('input[aria-label="URL"]', `${base}/pets`, { clear: true });
		await page.clickOn('button[title="Send (Ctrl+Enter)"]');
		await until('the body', async () => (await page.textOf(`${response} [data-tab-content="body"]`)).includes('pet-0'));
		await page.shot('01-first-send-1280x800');
		const region = await height('[data-region="bottom"]');
		const editor = await height('[data-region="editor"]');
		const body = await height(`${response} [data-tab-content="body"] [data-virtual]`);
		// The split is the one the layout fixes (a third for the region); the body gets most of it.
		assert.ok(region >= 0.3 * (region + editor), `the Response region is ${region} px of ${region + editor} px`);
		assert.ok(body >= 0.5 * region, `the body shows in ${body} px of the region's ${region} px`);
	}));

test('tabs that never show a response leave the Response region closed, and it returns after', () =>
	withFailureShot(async () => {
		assert.equal(await bottomShown(), true);
		await page.clickOn('button[aria-label="New request"]');
		await chooseProtocol('websocket');
		await until('the region to close on the WebSocket tab', async () => !(await bottomShown()));
		await page.shot('02-websocket-without-response');
		await page.clickOn('button[aria-label="Chains"]');
		await page.clickOn('button[aria-label="New chain"]');
		await page.visible('[data-testid="chains-view"]');
		assert.equal(await bottomShown(), false);
		await session.execute(`[...document.querySelectorAll('[data-region="tab-strip"] [role="tab"]')][0].click(); return true;`);
		await until('the region back on the request tab', () => bottomShown());
	}));

test('the Assert inspector keeps room for the expected value of every assertion', () =>
	withFailureShot(async () => {
		const chains = '[data-testid="chains-view"]';
		const inspector = '[data-testid="inspector"]';
		await page.clickOn('button[aria-label="Chains"]');
		await page.clickOn('button[aria-label="New chain"]');
		await page.visible(chains);
		await page.clickButton(chains, 'Graph');
		await page.visible('[data-testid="chain-graph"] .svelte-flow');
		await page.clickButton(chains, 'Add node');
		const entry = '[data-testid="palette"] button[data-kind="assert"]';
		await until(entry, () => session.find(entry).then((b) => session.click(b).then(() => true), () => false).catch(() => false));
		// The node starts with one assertion; the second reads the body, so it has a path field too.
		await page.clickButton(inspector, 'Add assertion');
		await session.execute(`const s = document.querySelectorAll('${inspector} select[aria-label="Source"]')[1]; s.value = 'body'; s.dispatchEvent(new Event('change', { bubbles: true })); return true;`);
		await session.execute(`const s = document.querySelectorAll('${inspector} select[aria-label="Operator"]')[1]; s.value = 'notContains'; s.dispatchEvent(new Event('change', { bubbles: true })); return true;`);
		const widths = await until('two expected fields', async () => {
			const w = await session.execute(`return [...document.querySelectorAll('${inspector} input[aria-label="Expected"]')].map((i) => i.getBoundingClientRect().width);`);
			return w.length === 2 && w;
		});
		await page.shot('03-assert-inspector');
		for (const width of widths) assert.ok(width >= 80, `an expected field is ${width} px wide`);
		const clipped = await session.execute(`const box = document.querySelector('${inspector}').getBoundingClientRect();
			return [...document.querySelectorAll('${inspector} [data-assertion] > *')].some((e) => e.getBoundingClientRect().right > box.right + 0.5);`);
		assert.equal(clipped, false);
	}));

test('at 1920 px many tabs scroll in their strip instead of running under the mode switch', () =>
	withFailureShot(async () => {
		await session.command('POST', '/window/rect', { width: 1920, height: 1040 });
		await until('the wide window', async () => (await session.execute('return window.innerWidth;')) >= 1900);
		for (let i = 0; i < 24; i++) await session.execute(`document.querySelector('button[aria-label="New request"]').click(); return true;`);
		await page.shot('04-many-tabs-1920');
		const strip = await session.execute(`const list = document.querySelector('[data-region="tab-strip"] [role="tablist"]');
			const mode = document.querySelector('[data-region="tab-strip"] [role="group"][aria-label="Mode"]');
			return { listRight: list.getBoundingClientRect().right, modeLeft: mode?.getBoundingClientRect().left ?? null,
				scrolls: list.scrollWidth > list.clientWidth, lastTabRight: [...list.querySelectorAll('[role="tab"]')].at(-1).getBoundingClientRect().right };`);
		assert.ok(strip.scrolls, 'the strip scrolls');
		if (strip.modeLeft !== null) assert.ok(strip.listRight <= strip.modeLeft + 0.5, `the tabs end at ${strip.listRight}, the mode switch starts at ${strip.modeLeft}`);
	}));
