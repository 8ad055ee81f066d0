// Route matchers in the real application against a real nginx on loopback that proxies to our
// loopback API: a matcher of kind nginx made in the Route matchers view, an API provider bound to
// it in its settings, the preview's rewritten URL, and a send of the provider's endpoint that goes
// through nginx. A Kong configuration from the shared test data shows what it declares, a broken
// one its parse error; a rename and a delete reach the provider's file; project search finds the
// matcher; a project switch empties the Gateways section.

import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { existsSync, mkdirSync, readFileSync, writeFileSync } from 'node:fs';
import { createServer } from 'node:http';
import { createServer as createNetServer } from 'node:net';
import { dirname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import { after, before, test } from 'node:test';
import { until } from './support/webdriver.mjs';
import { openAppWindow } from './support/window.mjs';

const root = resolve(dirname(fileURLToPath(import.meta.url)), '../..');
const NGINX = '/usr/sbin/nginx';

let app;
let page;
let api;
let base;
let nginx;
let gateway;
let petHits = 0;

// Answers each path with what reached it, so the test sees whether nginx was on the way.
function startApi() {
	const server = createServer((req, res) => {
		const url = new URL(req.url, 'http://x');
		res.writeHead(200, { 'content-type': 'application/json' });
		if (url.pathname === '/openapi.json') {
			return res.end(JSON.stringify({
				openapi: '3.0.3',
				info: { title: 'Pets', version: '1.0.0' },
				servers: [{ url: base }],
				paths: { '/pets': { get: { operationId: 'listPets', summary: 'List pets', responses: { 200: { description: 'ok' } } } } }
			}));
		}
		petHits++;
		res.end(JSON.stringify({ path: url.pathname, gateway: req.headers['x-gateway'] ?? null }));
	});
	return new Promise((done) => server.listen(0, '127.0.0.1', () => done(server)));
}

const freePort = () =>
	new Promise((done) => {
		const probe = createNetServer();
		probe.listen(0, '127.0.0.1', () => {
			const { port } = probe.address();
			probe.close(() => done(port));
		});
	});

// The gateway's one route, as the matcher holds it: /gw/ goes to the API with a mark nginx adds.
const locations = () => `location /gw/ { proxy_set_header X-Gateway nginx; proxy_pass ${base}/; }`;

async function startNginx(folder) {
	const port = await freePort();
	mkdirSync(folder, { recursive: true });
	const config = [
		`pid ${folder}/nginx.pid;`,
		`error_log ${folder}/error.log;`,
		'events {}',
		'http {',
		'  access_log off;',
		...['client_body', 'proxy', 'fastcgi', 'uwsgi', 'scgi'].map((t) => `  ${t}_temp_path ${folder}/${t};`),
		`  server { listen 127.0.0.1:${port}; ${locations()} }`,
		'}'
	].join('\n');
	writeFileSync(join(folder, 'nginx.conf'), config);
	const child = spawn(NGINX, ['-e', 'stderr', '-p', `${folder}/`, '-c', join(folder, 'nginx.conf'), '-g', 'daemon off;'], { stdio: ['ignore', 'inherit', 'inherit'] });
	const origin = `http://127.0.0.1:${port}`;
	await until('nginx to answer', async () => {
		if (child.exitCode !== null) throw new Error(`nginx ended with ${child.exitCode}`);
		return (await fetch(`${origin}/gw/ping`).catch(() => null))?.ok;
	});
	return { child, origin };
}

before(async () => {
	api = await startApi();
	base = `http://127.0.0.1:${api.address().port}`;
	app = await openAppWindow('gateways', 'gateways');
	page = app.page;
	({ child: nginx, origin: gateway } = await startNginx(join(app.desktop.scratch, 'nginx')));
});

after(async () => {
	await app?.close();
	nginx?.kill('SIGQUIT');
	api?.closeAllConnections();
	api?.close();
});

const view = '[data-view="route-matchers"]';
const nav = '[data-panel="navigator"]';
const navText = () => page.textOf(nav);
const shows = (what, text, read) => until(what, async () => (await read()).includes(text));
const file = (...parts) => readFileSync(join(...parts), 'utf8');


async function openMatcher(name) {
	await page.clickOn(`${nav} button[data-matcher="${name}"]`);
	await until(`the matcher ${name} in the view`, () => app.session.execute(`return document.querySelector('${view} input[aria-label="Name"]')?.value === arguments[0];`, [name]));
}

test('an nginx matcher made in the view routes a provider endpoint through the real nginx', async () => {
	const folder = join(app.desktop.scratch, 'pets');
	const dot = join(folder, '.morvane');
	mkdirSync(join(dot, 'providers'), { recursive: true });
	mkdirSync(join(dot, 'route-matchers'), { recursive: true });
	writeFileSync(join(dot, 'providers', 'Pets.yaml'), `id: pets\nname: Pets\nurl: ${base}/openapi.json\n`);
	// Real-world gateway configurations that no one here wrote, and one that does not read.
	const kong = file(root, '..', 'shared', 'testdata', 'gateways', 'kong', 'deck-route-input.yaml');
	writeFileSync(join(dot, 'route-matchers', 'kong-services.yaml'), `name: kong-services\nkind: kong\nconfig: ${JSON.stringify(kong)}\n`);
	writeFileSync(join(dot, 'route-matchers', 'broken.yaml'), `name: broken\nkind: kong\nconfig: "services: [ {name: x"\n`);
	await page.openProject('e2e-gateways', 'Pets', folder);
	await page.withFailureShot(async () => {
		await page.inPage('e2e.settings.update({ warnUnresolvedVars: false });');
		await page.clickOn(`${nav} button[aria-label="Gateways"]`);
		await shows('the listed matchers', 'kong-services', navText);
		assert.equal(await page.textOf(`${nav} [data-count]`), '2');
		await page.shot('01-section');

		// What the Kong configuration declares, and the parse error of the broken one.
		await openMatcher('kong-services');
		await until('the kong summary', () => page.visible(`${view} [data-route-count]`));
		const upstreams = await page.textOf(`${view} [data-upstreams]`);
		assert.ok(upstreams.includes('simple-service'), upstreams);
		// The file declares three routes, one of them at the top level.
		assert.ok(Number(await page.textOf(`${view} [data-route-count]`)) >= 3);
		await page.shot('02-kong-summary');
		await openMatcher('broken');
		const parseError = await until('the parse error', async () => (await page.textOf(`${view} [data-parse-error]`)) || false);
		assert.match(parseError, /^route matcher failed: /);
		await page.shot('03-broken');

		// A new matcher of kind nginx, its configuration typed into the code editor.
		await page.clickOn(`${nav} button[aria-label="New route matcher"]`);
		await until('the new matcher in the view', () => app.session.execute(`return document.querySelector('${view} input[aria-label="Name"]')?.value === 'New matcher';`));
		await page.typeInto(`${view} input[aria-label="Name"]`, 'edge', { clear: true });
		await page.choose(`${view} select[aria-label="Kind"]`, 'nginx');
		await page.typeInEditor(`${view} [data-matcher-config]`, locations());
		await until('the route count', async () => (await page.textOf(`${view} [data-route-count]`)) === '1');
		await page.clickButton(view, 'Save');
		const matcherFile = join(dot, 'route-matchers', 'edge.yaml');
		await until('the matcher file', () => existsSync(matcherFile) && file(matcherFile).includes('proxy_pass'));
		assert.match(file(matcherFile), /kind: nginx/);
		assert.ok(file(matcherFile).includes(`proxy_pass ${base}/;`), file(matcherFile));
		await until('the first name\'s file gone', () => !existsSync(join(dot, 'route-matchers', 'New-matcher.yaml')));
		await page.shot('04-edge-saved');

		// The provider bound to it in its settings.
		await page.clickOn('button[aria-label="API providers"]');
		await shows('the provider endpoints', 'List pets', navText);
		await page.clickOn(`${nav} [data-provider="Pets"] button[title="${base}/openapi.json"]`);
		await page.clickButton('[data-testid="provider-overview"]', 'Settings');
		const setting = (label) => `[data-testid="provider-settings"] [aria-label="${label}"]`;
		// The settings view loads on first use, so its options come a moment after the click.
		const offered = () => app.session.execute('return [...document.querySelectorAll("#provider-matchers option")].map((o) => o.value);');
		await until('the offered matchers', async () => (await offered()).length > 0);
		assert.deepEqual(await offered(), ['broken', 'edge', 'kong-services']);
		await page.choose(setting('Route matcher'), 'edge');
		await page.choose(setting('Gateway URL'), gateway);
		const providerFile = join(dot, 'providers', 'Pets.yaml');
		await until('the binding in the provider file', () => /matcher: edge/.test(file(providerFile)) && file(providerFile).includes(gateway));
		await page.shot('05-provider-bound');

		// The preview shows where the endpoint goes, and nothing was sent for it.
		const hitsBefore = petHits;
		await page.clickOn(`${nav} button[aria-label="Gateways"]`);
		await openMatcher('edge');
		const row = `${view} [data-preview] [data-preview-row]`;
		const url = await until('the preview row', async () => (await page.textOf(`${row} [data-url]`)) || false);
		assert.equal(url, `${gateway}/gw/pets`);
		assert.equal(await page.textOf(`${row} [data-matched]`), 'matched');
		assert.equal(petHits, hitsBefore);
		await page.shot('06-preview');

		// A send of the endpoint goes through nginx and is recorded as a gateway run.
		await page.clickOn('button[aria-label="API providers"]');
		await page.openEndpointDocs(`GET ${base}/pets`);
		await page.clickButton('[data-testid="endpoint-docs"]', 'Open request');
		await page.clickOn('button[title="Send (Ctrl+Enter)"]');
		const response = '[data-region="bottom"] [data-panel="response"]';
		await until('status 200', async () => (await page.textOf(`${response} [data-status]`)).trim() === '200');
		const body = await page.textOf(`${response} [data-tab-content="body"]`);
		assert.match(body, /"gateway":\s*"nginx"/);
		assert.match(body, /"path":\s*"\/pets"/);
		await page.shot('07-sent-through-nginx');
		const runs = await page.inPage(
			`const db = await e2e.invoke('plugin:sql|load', { db: 'sqlite:' + args[0] });
			return e2e.invoke('plugin:sql|select', { db, query: 'SELECT url, source FROM run_history ORDER BY id DESC LIMIT 1', values: [] });`,
			[join(dot, 'morvane.db')]
		);
		// The history keeps the URL as written; nginx on the way shows in the reply above.
		assert.deepEqual(runs, [{ url: `${base}/pets`, source: 'gateway' }]);

		// Renaming the matcher rewrites the provider's binding.
		await page.clickOn(`${nav} button[aria-label="Gateways"]`);
		await openMatcher('edge');
		await page.typeInto(`${view} input[aria-label="Name"]`, 'gate', { clear: true });
		await page.clickButton(view, 'Save');
		await until('the renamed file', () => existsSync(join(dot, 'route-matchers', 'gate.yaml')) && !existsSync(matcherFile));
		await until('the provider rebound', () => /matcher: gate/.test(file(providerFile)));
		await shows('the renamed matcher listed', 'gate', navText);
		await page.shot('08-renamed');

		// Project search finds it and opens it selected.
		await app.session.command('POST', '/actions', { actions: [{ type: 'key', id: 'keyboard', actions: [
			...['\uE009', '\uE008', 'f'].map((value) => ({ type: 'keyDown', value })),
			...['f', '\uE008', '\uE009'].map((value) => ({ type: 'keyUp', value }))
		] }] });
		await page.typeInto('[data-view="search"] input[placeholder^="Search the project"]', 'proxy_set_header');
		await page.visible('[data-view="search"] button[data-search-item="gateway:gate"]');
		await page.shot('09-search');
		await page.clickOn('[data-view="search"] button[data-search-item="gateway:gate"]');
		await until('the matcher opened from search', () => app.session.execute(`return document.querySelector('${view} input[aria-label="Name"]')?.value === 'gate';`));

		// Deleting asks first, names the bound provider, and removes its binding.
		await page.answerQuestions(true);
		await page.clickButton(view, 'Delete');
		await until('the file gone', () => !existsSync(join(dot, 'route-matchers', 'gate.yaml')));
		assert.match((await page.questions()).at(-1), /Delete route matcher "gate"\?.*"Pets" will lose its binding/);
		await until('the binding gone', () => !/routeMatcher/.test(file(providerFile)));
		await page.shot('10-deleted');

		// Another project shows none of these.
		const other = join(app.desktop.scratch, 'other');
		mkdirSync(other, { recursive: true });
		await page.openProject('e2e-gateways-other', 'Other', other);
		await page.clickOn(`${nav} button[aria-label="Gateways"]`);
		await shows('the empty section', 'No route matchers yet', navText);
		assert.equal((await navText()).includes('kong-services'), false);
		await page.shot('11-other-project');
	});
});
