// A project's theme in the real window: a token whose value would load an image
// (`image-set("http://…" 1x)`, which a deny-list of `url(` let through) is left out of the page's
// style sheet, so an element painted with it reaches nothing of a loopback beacon, while the same
// value written in the page itself does.

import assert from 'node:assert/strict';
import { mkdirSync, writeFileSync } from 'node:fs';
import { createServer } from 'node:http';
import { join } from 'node:path';
import { after, before, test } from 'node:test';
import { startDesktop, artifactsDir, appCapabilities } from './support/desktop.mjs';
import { pageSteps } from './support/page.mjs';
import { Session, until } from './support/webdriver.mjs';

const artifacts = artifactsDir('theme-values');

let desktop;
let session;
let page;
let beacon;
let folder;
const beaconed = [];

before(async () => {
	mkdirSync(artifacts, { recursive: true });
	beacon = createServer((req, res) => {
		beaconed.push(req.url);
		res.writeHead(204).end();
	});
	beacon.on('connection', () => beaconed.push('connection'));
	await new Promise((done) => beacon.listen(0, '127.0.0.1', done));
	desktop = await startDesktop({ logDir: artifacts });
	session = await Session.create(desktop.driverUrl, appCapabilities);
	page = pageSteps(session, artifacts, 'theme');
	await until('the page to hand its stores over', () => session.execute('return !!window.__MORVANE_E2E__;'));
	folder = join(desktop.scratch, 'themed');
	const at = `http://127.0.0.1:${beacon.address().port}`;
	mkdirSync(join(folder, '.morvane', 'themes'), { recursive: true });
	writeFileSync(
		join(folder, '.morvane', 'themes', 'beacon.json'),
		JSON.stringify({
			id: 'beacon',
			label: 'Beacon',
			dark: true,
			tokens: {
				'--beacon-image': `image-set("${at}/image-set.png" 1x)`,
				'--beacon-cross': `cross-fade("${at}/cross-fade.png", "${at}/b.png")`,
				'--fine': '#123456'
			}
		})
	);
	await page.openProject('e2e-theme', 'Themed', folder);
});

after(async () => {
	await session?.delete().catch(() => {});
	await desktop?.stop();
	beacon?.closeAllConnections();
	beacon?.close();
});

// Paints a box with the given background image and waits for the page to lay it out.
const paint = (image) =>
	page.inPage(
		`const box = document.createElement('div');
		box.style.cssText = 'width:20px;height:20px;background-image:' + args[0];
		document.body.appendChild(box);
		box.getBoundingClientRect();
		await new Promise((done) => setTimeout(done, 1500));`,
		[image]
	);

test('a theme token that would load an image never reaches the style sheet', async () => {
	try {
		const css = await page.inPage(
			`await e2e.themes.loadForProject(args[0]);
			e2e.themes.set('beacon');
			return document.getElementById('morvane-custom-theme')?.textContent ?? '';`,
			[folder]
		);
		assert.match(css, /--fine: #123456/);
		assert.doesNotMatch(css, /image-set|cross-fade|127\.0\.0\.1/);
		await paint('var(--beacon-image)');
		await paint('var(--beacon-cross)');
		await page.shot('themed');
		assert.deepEqual(beaconed, []);
		// The beacon listens, and the page would reach it with the value written in it directly.
		await paint(`image-set("http://127.0.0.1:${beacon.address().port}/control.png" 1x)`);
		await until('the control image to reach the beacon', () => beaconed.includes('/control.png'));
	} catch (error) {
		await page.shot('failure').catch(() => {});
		throw error;
	}
});
