// Chains in the real application: a request → condition → assert chain built in Graph mode runs
// against a loopback server, with node states, events, no failures and a chain history row; a
// chain built in Steps mode, with a step inserted between two, stays a line that saves and runs; a
// chain whose split sends two requests side by side shows as one group in Steps mode and runs
// there, and one of its nodes is tested alone; a request step whose request's own test fails
// fails the run; a chain file with an edge to a missing node cannot be run until it is fixed.

import assert from 'node:assert/strict';
import { existsSync, mkdirSync, writeFileSync } from 'node:fs';
import { createServer } from 'node:http';
import { join } from 'node:path';
import { after, before, test } from 'node:test';
import { startDesktop, artifactsDir, appCapabilities } from './support/desktop.mjs';
import { pageSteps } from './support/page.mjs';
import { Session, until } from './support/webdriver.mjs';

const artifacts = artifactsDir('chains');

let desktop;
let session;
let page;
let api;
let hits = 0;
const paths = [];

function startApi() {
	const server = createServer((req, res) => {
		hits += 1;
		paths.push(req.url);
		res.writeHead(200, { 'content-type': 'application/json' });
		res.end(JSON.stringify({ id: 'order-42', path: req.url }));
	});
	return new Promise((done) => server.listen(0, '127.0.0.1', () => done(server)));
}

before(async () => {
	mkdirSync(artifacts, { recursive: true });
	api = await startApi();
	desktop = await startDesktop({ logDir: artifacts });
	session = await Session.create(desktop.driverUrl, appCapabilities);
	page = pageSteps(session, artifacts, 'chains');
	await until('the page to hand its stores over', () => session.execute('return !!window.__MORVANE_E2E__;'));
});

after(async () => {
	await session?.delete().catch(() => {});
	await desktop?.stop();
	api?.closeAllConnections();
	api?.close();
});

const editor = '[data-testid="chains-view"]';
const inspector = '[data-testid="inspector"]';
// The inspector names the step; its id rides on the name for the test to read.
const selectedId = () => session.execute(`return document.querySelector('${inspector} [data-testid="step-name"]')?.dataset.stepId ?? '';`);
const handle = (nodeId, type, id) =>
	`.svelte-flow__node[data-id="${nodeId}"] .svelte-flow__handle.${type}${id === undefined ? ':not([data-handleid="error"])' : `[data-handleid="${id}"]`}`;

async function pickFromPalette(trigger, kind) {
	await trigger();
	// The palette may still be sliding in; its entry is pressed once a click reaches it.
	const entry = `[data-testid="palette"] button[data-kind="${kind}"]`;
	await until(entry, () =>
		session.find(entry).then(
			(b) => session.click(b).then(() => true),
			() => false
		).catch(() => false)
	);
}

async function addNode(kind) {
	await pickFromPalette(() => page.clickButton(editor, 'Add node'), kind);
	return until(`the new ${kind} node in the inspector`, async () => {
		const id = (await selectedId()).trim();
		return /^n_[0-9a-z]{7}$/.test(id) && (await session.execute(`return !!document.querySelector('.svelte-flow__node[data-id="${id}"]');`)) && id;
	});
}

// A handle is a few pixels wide, which the driver refuses as not interactable; a click on it is
// what connects two nodes, so the test clicks it from inside the page.
const clickHandle = (selector) =>
	until(selector, () => session.execute(`const h = document.querySelector(${JSON.stringify(selector)}); h?.click(); return !!h;`));

async function openChains() {
	await page.clickOn('button[aria-label="Chains"]');
}

const nodeState = (id) => page.textOf(`.svelte-flow__node[data-id="${id}"] [data-testid="node-state"]`);

test('a request → condition → assert chain built as a graph runs against the loopback server', async () => {
	const folder = join(desktop.scratch, 'chained');
	mkdirSync(folder, { recursive: true });
	const base = `http://127.0.0.1:${api.address().port}`;
	writeFileSync(
		join(folder, 'orders.yaml'),
		`formatVersion: 2\nname: Orders\nrequests:\n  - name: Get order\n    method: GET\n    url: "${base}/orders/42"\n    headers:\n      X-Order-Key: 0rd3r-k3y-42\n`
	);
	await page.openProject('e2e-chains', 'Chained', folder);
	try {
		await openChains();
		await page.clickOn('button[aria-label="New chain"]');
		await page.visible(editor);
		await page.clickButton(editor, 'Graph');
		await page.visible('[data-testid="chain-graph"] .svelte-flow');

		const request = await addNode('request');
		await page.visible('[data-testid="request-picker"]');
		await until('the saved request in the picker', async () => (await page.textOf('[data-testid="request-picker"]')).includes('Get order'));
		// Only filters that can list something are offered.
		assert.deepEqual(
			await session.execute(`return [...document.querySelectorAll('[data-testid="request-picker"] [data-picker-filters] button')].map((b) => b.textContent.trim());`),
			['All', 'Independent', 'gRPC', 'GraphQL']
		);
		await page.clickOn('[data-testid="request-picker"] button[data-request="Get order"]');
		await until('the request on the node', async () => (await page.textOf(inspector)).includes('Get order'));
		await page.clickButton(inspector, 'Add extraction');
		await page.typeInto(`${inspector} input[aria-label="Variable"]`, 'orderId');
		await page.typeInto(`${inspector} input[aria-label="Path"]`, 'id');

		const condition = await addNode('condition');
		await page.typeInto(`${inspector} input[aria-label="Expression"]`, '{{orderId}} == "order-42"', { clear: true });
		const check = await addNode('assert');

		await page.clickButton(editor, 'Arrange');
		await clickHandle(handle(request, 'source'));
		await clickHandle(handle(condition, 'target'));
		await clickHandle(handle(condition, 'source', 'true'));
		await clickHandle(handle(check, 'target'));
		await until('two edges on the canvas', async () => (await session.execute('return document.querySelectorAll(".svelte-flow__edge").length;')) === 2);
		await page.clickButton(editor, 'Arrange');
		await page.shot('01-built');

		await until('the checks to pass', async () => !(await session.execute(`return [...document.querySelectorAll('${editor} button')].find((b) => b.textContent.trim() === 'Run all')?.disabled;`)));
		await page.clickButton(editor, 'Run all');
		for (const id of [request, condition, check]) await until(`node ${id} to have run`, async () => (await nodeState(id)) === 'ran');
		await until('the run to finish', async () => (await page.textOf('[data-testid="chain-tab-events"]')).includes('Run finished'));
		await page.shot('02-ran');
		const events = await page.textOf('[data-testid="chain-tab-events"]');
		assert.match(events, /Run started · 3 node\(s\)/);
		assert.match(events, /Request Get order 200 · \d+ms orderId/);
		// Steps and the connections between them by the names Steps gives them, and how many passed.
		assert.match(events, /flow: Get order → step 2, /);
		assert.match(events, /Run finished · 3 of 3 steps passed/);
		assert.doesNotMatch(events, /\b[en]_[a-z0-9]{7}\b/);
		assert.equal(hits, 1);
		// The step's request as sent shows its key only as the native redactor hid it.
		await session.execute(`[...document.querySelectorAll('[data-testid="chain-tab-events"] button')].find((b) => b.textContent.includes('Request Get order')).click(); return true;`);
		const sent = await until('the request the step sent', async () => {
			const text = await page.textOf('[data-testid="event-details"]');
			return text.includes('X-Order-Key:') ? text : null;
		});
		assert.ok(sent.includes('X-Order-Key: •••') && !sent.includes('0rd3r-k3y-42'), sent);
		await page.shot('02-step-request');

		await page.clickButton('[data-testid="chain-run-panel"]', 'Failures');
		await until('the Failures tab', async () => (await page.textOf('[data-testid="chain-tab-failures"]')).includes('Nothing failed in the last run.'));
		await page.clickButton('[data-testid="chain-run-panel"]', 'Variables');
		assert.match(await page.textOf('[data-testid="chain-tab-variables"]'), /orderId=order-42/);

		const rows = await until('the chain history row', async () => {
			const found = await page.inPage(
				`const path = await e2e.invoke('ensure_data_dir', { workspaceDir: args[0] });
				const db = await e2e.invoke('plugin:sql|load', { db: 'sqlite:' + path });
				return e2e.invoke('plugin:sql|select', { db, query: 'SELECT chain_name, success, nodes FROM chain_run_history', values: [] });`,
				[folder]
			);
			return found.length > 0 && found;
		});
		assert.equal(rows[0].chain_name, 'New chain');
		assert.equal(rows[0].success, 1);
		assert.equal(JSON.parse(rows[0].nodes).length, 3);

		// The chain is a line, so Steps mode shows it as three steps.
		await page.clickButton(editor, 'Steps');
		await until('the steps', async () => (await session.execute('return document.querySelectorAll(\'[data-testid="chain-steps"] [data-node-id]\').length;')) === 3);
		await page.shot('03-steps');

		await page.clickButton(editor, 'Save');
		await until('the chain file', () => existsSync(join(folder, '.morvane', 'chains', 'New-chain.yaml')));
	} catch (error) {
		await page.shot('failure').catch(() => {});
		throw error;
	}
});

const stepIds = () => session.execute(`return [...document.querySelectorAll('[data-testid="chain-steps"] [data-node-id]')].map((n) => n.dataset.nodeId);`);

test('a chain built in Steps mode joins each step to the one before and runs as a line', async () => {
	const folder = join(desktop.scratch, 'stepped');
	mkdirSync(folder, { recursive: true });
	await page.openProject('e2e-steps', 'Stepped', folder);
	try {
		await session.execute(`window.__stepErrors = []; window.addEventListener('error', (e) => window.__stepErrors.push(String(e.message)));
			window.addEventListener('unhandledrejection', (e) => window.__stepErrors.push(String(e.reason?.message ?? e.reason))); return true;`);
		await openChains();
		await page.clickOn('button[aria-label="New chain"]');
		await page.visible('[data-testid="chain-steps"]');
		const steps = '[data-testid="chain-steps"]';
		const addStep = (kind) => pickFromPalette(() => page.clickButton(`${steps} > div.mt-3`, 'Add step'), kind);

		await addStep('input');
		await until('the first step', async () => (await stepIds()).length === 1);
		await addStep('delay');
		await until('the second step', async () => (await stepIds()).length === 2);
		const [first, last] = await stepIds();
		// Insert after the first group: it lands between the two.
		await pickFromPalette(() => page.clickButton(`${steps} ol > li:first-child`, 'Insert after'), 'math');
		const ids = await until('the inserted step', async () => {
			const now = await stepIds();
			return now.length === 3 && now;
		});
		assert.equal(ids[0], first);
		assert.equal(ids[2], last);
		await page.shot('08-steps-built');

		// Still in Steps mode, unsaved, and runnable: no cycle and nothing unjoined.
		assert.equal(await session.execute(`return !!document.querySelector('${steps}');`), true);
		assert.equal(await session.execute(`return [...document.querySelectorAll('${editor} button')].some((b) => b.textContent.trim() === 'Save' && !b.disabled);`), true);
		await until('the checks to pass', async () => !(await session.execute(`return [...document.querySelectorAll('${editor} button')].find((b) => b.textContent.trim() === 'Run all')?.disabled;`)));
		assert.deepEqual(await session.execute('return window.__stepErrors;'), []);

		await page.clickButton(editor, 'Save');
		await until('Saved', async () => (await session.execute(`return [...document.querySelectorAll('${editor} button')].some((b) => b.textContent.trim() === 'Saved');`)));
		const [saved] = await page.inPage(`return e2e.invoke('chains_list', { workspaceDir: args[0] });`, [folder]);
		assert.deepEqual(
			saved.edges.map((e) => [e.source, e.target]),
			[
				[ids[0], ids[1]],
				[ids[1], ids[2]]
			]
		);

		await page.clickButton(editor, 'Run all');
		for (const id of ids) await until(`step ${id} to have run`, async () => (await page.textOf(`${steps} [data-node-id="${id}"] [data-testid="node-state"]`)) === 'ran');
		await page.shot('09-steps-ran');
	} catch (error) {
		await page.shot('failure').catch(() => {});
		throw error;
	}
});

// A split into two requests, joined again by a merge, then a delay: Steps shows it as a group of
// two independent steps and a third.
function fanOutProject(name) {
	const folder = join(desktop.scratch, name);
	mkdirSync(join(folder, '.morvane', 'chains'), { recursive: true });
	const base = `http://127.0.0.1:${api.address().port}`;
	writeFileSync(
		join(folder, 'shop.yaml'),
		`formatVersion: 2\nname: Shop\nrequests:\n  - name: Get order\n    method: GET\n    url: "${base}/orders/42"\n  - name: Get stock\n    method: GET\n    url: "${base}/stock/7"\n`
	);
	const node = (id, type, x, y, extra = []) => [`  - id: ${id}`, `    type: ${type}`, `    position: { x: ${x}, y: ${y} }`, ...extra.map((l) => `    ${l}`)];
	const edge = (id, source, target) => [`  - id: ${id}`, `    source: ${source}`, `    target: ${target}`];
	writeFileSync(
		join(folder, '.morvane', 'chains', 'Fan-out.yaml'),
		[
			'formatVersion: 3',
			'name: Fan out',
			'nodes:',
			...node('n_split01', 'split', 0, 0),
			...node('n_order01', 'request', 300, -80, ['request: { collection: shop.yaml, name: Get order }']),
			...node('n_stock01', 'request', 300, 80, ['request: { collection: shop.yaml, name: Get stock }']),
			...node('n_merge01', 'merge', 600, 0),
			...node('n_pause01', 'delay', 900, 0, ['config: { ms: "1" }']),
			'edges:',
			...edge('e_split01', 'n_split01', 'n_order01'),
			...edge('e_split02', 'n_split01', 'n_stock01'),
			...edge('e_merge01', 'n_order01', 'n_merge01'),
			...edge('e_merge02', 'n_stock01', 'n_merge01'),
			...edge('e_after01', 'n_merge01', 'n_pause01'),
			''
		].join('\n')
	);
	return folder;
}

const steps = '[data-testid="chain-steps"]';
const stepState = (id) => page.textOf(`${steps} [data-node-id="${id}"] [data-testid="node-state"]`);

async function openFanOut(folder, id) {
	await page.openProject(id, 'Fan', folder);
	await openChains();
	await page.clickButton('[data-region="left"]', 'Fan out');
	await page.visible(steps);
	await until('the chain checked', async () => !(await session.execute(`return [...document.querySelectorAll('${editor} button')].find((b) => b.textContent.trim() === 'Run all')?.disabled;`)));
}

test('a split group runs from Steps mode, both of its requests and the step after', async () => {
	const folder = fanOutProject('fanned');
	await openFanOut(folder, 'e2e-fan');
	try {
		const groups = await session.execute(`return [...document.querySelectorAll('${steps} ol > li')].map((li) => [...li.querySelectorAll('[data-node-id]')].map((n) => n.dataset.nodeId));`);
		assert.deepEqual(groups, [['n_order01', 'n_stock01'], ['n_pause01']]);
		assert.match(await page.textOf(`${steps} ol > li`), /independent · 2 steps, no dependency between them/);
		await page.shot('05-split-steps');

		paths.length = 0;
		await page.clickButton(editor, 'Run all');
		for (const id of ['n_order01', 'n_stock01', 'n_pause01']) await until(`step ${id} to have run`, async () => (await stepState(id)) === 'ran');
		await until('the run to finish', async () => (await page.textOf('[data-testid="chain-tab-events"]')).includes('Run finished'));
		await page.shot('06-split-ran');
		assert.deepEqual([...paths].sort(), ['/orders/42', '/stock/7']);
		const events = await page.textOf('[data-testid="chain-tab-events"]');
		assert.match(events, /Run started · 5 node\(s\)/);
		assert.match(events, /Request Get order 200/);
		assert.match(events, /Request Get stock 200/);
		assert.doesNotMatch(events, /n_order01|n_stock01|n_pause01/);
		await page.clickButton('[data-testid="chain-run-panel"]', 'Failures');
		await until('the Failures tab', async () => (await page.textOf('[data-testid="chain-tab-failures"]')).includes('Nothing failed in the last run.'));
	} catch (error) {
		await page.shot('failure').catch(() => {});
		throw error;
	}
});

test("a request node's Test sends that request alone and shows its response", async () => {
	const folder = fanOutProject('tested');
	await openFanOut(folder, 'e2e-node-test');
	try {
		await page.clickOn(`${steps} [data-node-id="n_stock01"]`);
		await until('the stock node in the inspector', async () => (await selectedId()).trim() === 'n_stock01');
		// Named as runs name it, never by its id.
		assert.equal((await page.textOf(`${inspector} [data-testid="step-name"]`)).trim(), 'Get stock');
		assert.equal((await page.textOf(`${inspector} [data-testid="node-response"]`)).trim(), '');

		paths.length = 0;
		await page.clickButton(inspector, 'Test');
		const shown = await until('the node response', async () => {
			const text = await page.textOf(`${inspector} [data-testid="node-response"]`);
			return text.includes('HTTP 200') && text;
		});
		await page.shot('07-node-tested');
		assert.match(shown, /"path":\s*"\/stock\/7"/);
		assert.deepEqual(paths, ['/stock/7']);
		assert.equal(await stepState('n_stock01'), 'ran');
		for (const id of ['n_order01', 'n_pause01']) assert.equal(await stepState(id), '');
	} catch (error) {
		await page.shot('failure').catch(() => {});
		throw error;
	}
});

test('a failed check is named by its step, in the view, the events, the failures and the history', async () => {
	const folder = fanOutProject('checked');
	writeFileSync(
		join(folder, '.morvane', 'chains', 'Checked.yaml'),
		[
			'formatVersion: 3',
			'name: Checked',
			'nodes:',
			'  - id: n_order01',
			'    type: request',
			'    position: { x: 0, y: 0 }',
			'    request: { collection: shop.yaml, name: Get order }',
			'  - id: n_check01',
			'    type: assert',
			'    position: { x: 300, y: 0 }',
			'    assertions:',
			'      - { source: status, op: eq, expected: "201" }',
			'edges:',
			'  - { id: e_check01, source: n_order01, target: n_check01 }',
			''
		].join('\n')
	);
	await page.openProject('e2e-checked', 'Checked', folder);
	try {
		await openChains();
		await page.clickButton('[data-region="left"]', 'Checked');
		await page.visible(steps);
		await until('the chain checked', async () => !(await session.execute(`return [...document.querySelectorAll('${editor} button')].find((b) => b.textContent.trim() === 'Run all')?.disabled;`)));
		await page.clickButton(editor, 'Run all');
		const line = await until('the failure line', async () => (await page.textOf('[data-testid="failure-line"]')) || null);
		assert.match(line, /^Failed at step 2, Assert: /);
		await page.clickButton('[data-testid="chain-run-panel"]', 'Events');
		const events = await page.textOf('[data-testid="chain-tab-events"]');
		assert.match(events, /Request Get order 200/);
		await page.clickButton('[data-testid="chain-run-panel"]', 'Failures');
		// The failed check ended the run: the list must not say the run went on past it.
		const failures = await page.textOf('[data-testid="chain-tab-failures"]');
		assert.match(failures, /step 2, Assert\s*stopped the run/);
		assert.doesNotMatch(failures, /continued/);
		await page.shot('10-check-failed');
		// History names the chain's failure by its step, and its request's run by the request.
		await session.execute(`window.dispatchEvent(new KeyboardEvent('keydown', { key: 'k', code: 'KeyK', ctrlKey: true, bubbles: true }));`);
		await page.typeInto('[role="dialog"] input', 'Show History');
		await until('the Show History entry', () =>
			session.execute(`const item = [...document.querySelectorAll('[role="dialog"] [data-command-item], [role="dialog"] [role="option"]')].find((o) => o.textContent.trim() === 'Show History'); item?.click(); return !!item;`)
		);
		await until('the chain run in History', async () => {
			if ((await page.textOf('[data-view="history"]')).includes('step 2, Assert')) return true;
			await session.execute(`document.querySelector('button[title="Refresh history"]')?.click(); return true;`);
			return false;
		});
		assert.doesNotMatch(await page.textOf('[data-view="history"]'), /n_order01|n_check01/);
		const names = await page.inPage(
			`const path = await e2e.invoke('ensure_data_dir', { workspaceDir: args[0] });
			const db = await e2e.invoke('plugin:sql|load', { db: 'sqlite:' + path });
			return e2e.invoke('plugin:sql|select', { db, query: 'SELECT name FROM run_history', values: [] });`,
			[folder]
		);
		assert.deepEqual(names.map((r) => r.name), ['Checked · Get order']);
		await page.shot('11-check-history');
		for (const text of [line, events, await page.textOf('[data-testid="chain-tab-failures"]')]) assert.doesNotMatch(text, /n_order01|n_check01/);
	} catch (error) {
		await page.shot('failure').catch(() => {});
		throw error;
	}
});

test('a failed step the run went on past is said to have continued, not to have stopped the run', async () => {
	const folder = fanOutProject('went-on');
	const base = `http://127.0.0.1:${api.address().port}`;
	writeFileSync(
		join(folder, 'shop.yaml'),
		`formatVersion: 2\nname: Shop\nrequests:\n  - name: Get order\n    method: GET\n    url: "${base}/orders/42"\n    tests:\n      - { source: status, op: eq, expected: "201" }\n  - name: Get stock\n    method: GET\n    url: "${base}/stock/7"\n`
	);
	writeFileSync(
		join(folder, '.morvane', 'chains', 'Went on.yaml'),
		[
			'formatVersion: 3',
			'name: Went on',
			'nodes:',
			'  - { id: n_order01, type: request, position: { x: 0, y: 0 }, request: { collection: shop.yaml, name: Get order } }',
			'  - { id: n_stock01, type: request, position: { x: 300, y: 0 }, request: { collection: shop.yaml, name: Get stock } }',
			'  - { id: n_stock02, type: request, position: { x: 600, y: 0 }, request: { collection: shop.yaml, name: Get stock } }',
			'edges:',
			'  - { id: e_next01, source: n_order01, target: n_stock01 }',
			'  - { id: e_next02, source: n_stock01, target: n_stock02 }',
			''
		].join('\n')
	);
	await page.openProject('e2e-went-on', 'Went on', folder);
	try {
		await openChains();
		await page.clickButton('[data-region="left"]', 'Went on');
		await page.visible(steps);
		await until('the chain checked', async () => !(await session.execute(`return [...document.querySelectorAll('${editor} button')].find((b) => b.textContent.trim() === 'Run all')?.disabled;`)));
		await page.clickButton(editor, 'Run all');
		// A failed run turns the panel to its Failures when its verdict comes: the Events are read after that.
		await until('the run to finish', async () => (await page.textOf('[data-testid="failure-line"]')) || null);
		await page.clickButton('[data-testid="chain-run-panel"]', 'Events');
		await until('the events of the run', async () => (await page.textOf('[data-testid="chain-tab-events"]')).includes('Run finished'));
		assert.match(await page.textOf('[data-testid="chain-tab-events"]'), /Run finished · 2 of 3 steps passed/);
		await page.clickButton('[data-testid="chain-run-panel"]', 'Failures');
		const failures = await page.textOf('[data-testid="chain-tab-failures"]');
		assert.match(failures, /Get order\s*continued/);
		assert.doesNotMatch(failures, /stopped the run/);
		await page.shot('11b-step-continued');
	} catch (error) {
		await page.shot('failure').catch(() => {});
		throw error;
	}
});

test("a request step whose own test fails fails the run, and the failure names the test", async () => {
	const folder = join(desktop.scratch, 'tested-request');
	mkdirSync(join(folder, '.morvane', 'chains'), { recursive: true });
	const base = `http://127.0.0.1:${api.address().port}`;
	writeFileSync(
		join(folder, 'shop.yaml'),
		[
			'formatVersion: 2',
			'name: Shop',
			'requests:',
			'  - name: Get order',
			'    method: GET',
			`    url: "${base}/orders/7"`,
			'    tests:',
			'      - { source: status, op: eq, expected: "200" }',
			'      - { source: body, path: id, op: eq, expected: "order-7" }',
			''
		].join('\n')
	);
	writeFileSync(
		join(folder, '.morvane', 'chains', 'Order.yaml'),
		['formatVersion: 3', 'name: Order', 'nodes:', '  - id: n_order01', '    type: request', '    position: { x: 0, y: 0 }', '    request: { collection: shop.yaml, name: Get order }', 'edges: []', ''].join('\n')
	);
	await page.openProject('e2e-request-tests', 'Request tests', folder);
	try {
		await openChains();
		await page.clickButton('[data-region="left"]', 'Order');
		await page.visible(steps);
		await until('the chain checked', async () => !(await session.execute(`return [...document.querySelectorAll('${editor} button')].find((b) => b.textContent.trim() === 'Run all')?.disabled;`)));
		await page.clickButton(editor, 'Run all');
		const line = await until('the failure line', async () => (await page.textOf('[data-testid="failure-line"]')) || null);
		assert.match(line, /body\.id: expected "order-7", got "order-42"/);
		assert.doesNotMatch(line, /status:/);
		await page.clickButton('[data-testid="chain-run-panel"]', 'Events');
		await until('the run to finish', async () => (await page.textOf('[data-testid="chain-tab-events"]')).includes('Run finished'));
		assert.match(await page.textOf('[data-testid="chain-tab-events"]'), /Run finished · 0 of 1 step passed/);
		await page.clickButton('[data-testid="chain-run-panel"]', 'Failures');
		assert.match(await page.textOf('[data-testid="chain-tab-failures"]'), /body\.id: expected "order-7", got "order-42"/);
		await page.shot('12-request-test-failed');
	} catch (error) {
		await page.shot('failure').catch(() => {});
		throw error;
	}
});

test('an edge to a missing node keeps Run all disabled until the chain is fixed', async () => {
	const folder = join(desktop.scratch, 'broken');
	mkdirSync(join(folder, '.morvane', 'chains'), { recursive: true });
	writeFileSync(
		join(folder, '.morvane', 'chains', 'Broken.yaml'),
		[
			'formatVersion: 3',
			'name: Broken',
			'nodes:',
			'  - id: n_start01',
			'    type: delay',
			'    position: { x: 0, y: 0 }',
			'    config: { ms: "1" }',
			'edges:',
			'  - id: e_gone001',
			'    source: n_start01',
			'    target: n_missing',
			''
		].join('\n')
	);
	await page.openProject('e2e-broken', 'Broken', folder);
	try {
		await openChains();
		await page.clickButton('[data-region="left"]', 'Broken');
		await page.visible(editor);
		const runAll = await until('Run all to be disabled by the check', () =>
			session.execute(`const b = [...document.querySelectorAll('${editor} button')].find((b) => b.textContent.trim() === 'Run all');
				return b && b.disabled && b.title;`)
		);
		assert.equal(runAll, 'Fix the validation errors first (see Lint)');
		await page.clickButton('[data-testid="chain-run-panel"]', 'Lint');
		assert.match(await page.textOf('[data-testid="chain-tab-lint"]'), /Edge "e_gone001" references unknown node "n_missing"/);
		await page.shot('04-dangling');
	} catch (error) {
		await page.shot('failure').catch(() => {});
		throw error;
	}
});
