// The agent tools in the real window, driven by the MCP SDK's client: on a project whose provider
// is the expanded petstore spec pointed at a loopback API, the agent describes an endpoint, sends
// it with a selection and expectations, polls until a field flips (a history row per attempt),
// re-shapes and diffs the runs, reads the project summary and writes a variable, saves a request
// (an identical retry is unchanged, a differing one refused by field), edits the endpoint (kept
// as an overlay, a literal bearer refused), reads every resource, and has a send in mode "ask"
// answered through the approval card.

import assert from 'node:assert/strict';
import { existsSync, mkdirSync, readFileSync } from 'node:fs';
import { createServer } from 'node:http';
import { join } from 'node:path';
import { after, before, test } from 'node:test';
import { artifactsDir, startApp } from './support/desktop.mjs';
import { pageSteps } from './support/page.mjs';
import { until } from './support/webdriver.mjs';
import { answerCard, approvalCard, callError, callOk, connectAgent, disconnectAgent, petstoreProject } from './support/agent.mjs';

const artifacts = artifactsDir('agent-tools');
let app;
let page;
let api;
let base;
let agent;
let folder;
let sessionId;
const polls = new Map();

function startApi() {
	const server = createServer((req, res) => {
		const url = new URL(req.url, 'http://x');
		const json = (status, value) => {
			res.writeHead(status, { 'content-type': 'application/json' });
			res.end(JSON.stringify(value));
		};
		if (req.method === 'GET' && url.pathname === '/pets') return json(200, [{ id: 1, name: 'Rex', tag: 'dog' }, { id: 2, name: 'Tom', tag: 'cat' }]);
		const one = /^\/pets\/(\d+)$/.exec(url.pathname);
		if (req.method === 'GET' && one) {
			// A job that finishes on its third read.
			const seen = (polls.get(one[1]) ?? 0) + 1;
			polls.set(one[1], seen);
			return json(200, { id: Number(one[1]), name: 'Rex', status: seen >= 3 ? 'DONE' : 'PENDING' });
		}
		json(404, { message: 'not found' });
	});
	return new Promise((done) => server.listen(0, '127.0.0.1', () => done(server)));
}

before(async () => {
	mkdirSync(artifacts, { recursive: true });
	api = await startApi();
	base = `http://127.0.0.1:${api.address().port}`;
	app = await startApp(artifacts);
	page = pageSteps(app.session, artifacts, 'tools');
	await until('the page hooks', () => app.session.execute('return !!window.__MORVANE_E2E__?.settings;'));
	folder = petstoreProject(join(app.desktop.scratch, 'pets-project'), base, {
		collection: [{ name: 'All pets', method: 'GET', url: `${base}/pets` }]
	});
	await page.openProject('e2e-agent-tools', 'Pets project', folder);
	await page.inPage(`e2e.settings.update({ agentApprovalMode: 'auto', recordResponseBodies: true }); return true;`);
	await until('the project environments', () => page.inPage(`return e2e.environments.projectId === 'e2e-agent-tools';`));
	await page.inPage(`const env = e2e.environments.add('local'); e2e.environments.setVariables(env.id, { tenant: 'acme' }); e2e.environments.select({ source: 'project', name: 'local' }); return true;`);
	await until('the active environment', () => page.inPage(`return e2e.environments.activeName === 'local';`));
	agent = await connectAgent(page);
	await until('the provider endpoints', async () => (await callOk(agent.client, 'list_providers')).providers[0]?.endpointCount === 4);
	sessionId = (await callOk(agent.client, 'start_session', { title: 'Pets tools' })).sessionId;
});

after(async () => {
	await disconnectAgent(page, agent?.client).catch(() => {});
	await app?.stop();
	api?.closeAllConnections();
	api?.close();
});

const pets = () => `pets:GET ${base}/pets`;
const onePet = () => `pets:GET ${base}/pets/{{id}}`;

test('describe an endpoint, then send it with a selection and expectations', async () => {
	const { endpoints, total } = await callOk(agent.client, 'list_endpoints', { provider: 'pets', fields: ['id', 'method', 'path'] });
	assert.equal(total, 4);
	assert.deepEqual(endpoints[0], { id: pets(), method: 'GET', path: '/pets' });
	const described = await callOk(agent.client, 'describe_endpoint', { id: onePet() });
	assert.equal(described.path, '/pets/{{id}}');
	assert.deepEqual(described.servers, [{ url: base }]);
	assert.equal(described.edited, false);

	const sent = await callOk(agent.client, 'send_request', { endpointId: pets(), sessionId, select: '[.[].name]', bodyMode: 'full', expect: { '.[0].id': 1, length: 3 } });
	assert.equal(sent.status, 200);
	assert.deepEqual(sent.body, ['Rex', 'Tom']);
	assert.deepEqual(sent.expect, { passed: false, total: 2, failed: [{ path: 'length', expected: 3, actual: 2 }] });
	assert.equal(typeof sent.runId, 'number');
	assert.equal('headers' in sent, false, 'headers only with verbose');
});

test('a poll re-sends until the field flips, one history row per attempt; the run re-shapes and diffs', async () => {
	const polled = await callOk(agent.client, 'send_request', {
		endpointId: onePet(),
		sessionId,
		overrides: { pathVars: { id: '7' } },
		waitUntil: '.status == "DONE"',
		intervalSecs: 1,
		timeoutSecs: 20
	});
	assert.equal(polled.poll.satisfied, true);
	assert.equal(polled.poll.attempts, 3);
	assert.equal(JSON.parse(polled.body).status, 'DONE');
	const { runs } = await callOk(agent.client, 'get_history', { method: 'get', limit: 10 });
	const attempts = runs.filter((r) => r.url === `${base}/pets/{{id}}`);
	assert.equal(attempts.length, 3, JSON.stringify(runs));
	assert.ok(attempts.every((r) => r.source === 'mcp' && r.status === 200));

	const reread = await callOk(agent.client, 'get_run', { id: polled.runId, select: '.status' });
	assert.equal(reread.bodySource, 'full');
	assert.equal(reread.body, 'DONE');
	assert.equal(reread.request.method, 'GET');

	const diff = await callOk(agent.client, 'diff_runs', { id: polled.runId, against: 'previous' });
	assert.equal(diff.sameEndpoint, true);
	assert.equal(diff.body.compared, true);
	assert.ok(diff.body.lines.includes('-   "status": "PENDING"') && diff.body.lines.includes('+   "status": "DONE"'), diff.body.lines.join('\n'));
	assert.equal(await callError(agent.client, 'diff_runs', { id: polled.runId, other: 1, against: 'previous' }), 'pass either "other" or "against", not both');
});

test('the project summary names no values, and a written variable leaves its fingerprint as it was', async () => {
	const summary = await callOk(agent.client, 'get_project_summary');
	assert.match(summary.fingerprint, /^v2-[0-9a-z]{11}$/);
	assert.deepEqual(summary.project, { id: 'e2e-agent-tools', name: 'Pets project', folder, environment: 'local' });
	assert.deepEqual(summary.providers.map((p) => [p.id, p.kind, p.endpointCount]), [['pets', 'openapi', 4]]);
	assert.deepEqual(summary.environments, [{ name: 'local', source: 'project' }]);
	const written = await callOk(agent.client, 'set_variable', { name: 'orderId', value: 42 });
	assert.deepEqual(written, { environment: 'local', name: 'orderId', created: true });
	const { environments } = await callOk(agent.client, 'list_environments');
	assert.deepEqual(environments, [{ name: 'local', source: 'project', keys: ['tenant', 'orderId'] }]);
	assert.equal(await page.inPage(`return e2e.environments.activeVariables.orderId;`), '42');
	assert.equal((await callOk(agent.client, 'get_project_summary')).fingerprint, summary.fingerprint);
	assert.ok(!JSON.stringify(summary).includes('acme'), 'no variable value in the summary');

	const { requests } = await callOk(agent.client, 'import_curl', { text: `curl ${base}/pets -H 'Accept: application/json'` });
	assert.equal(requests[0].url, `${base}/pets`);
	assert.equal(requests[0].method, 'GET');
});

test('a saved request is unchanged on retry and a differing one is refused by field', async () => {
	const request = { name: 'Pet seven', method: 'GET', url: `${base}/pets/7` };
	const first = await callOk(agent.client, 'save_request', { request, folder: 'agent' });
	assert.deepEqual(first, { file: 'agent.yaml', index: 0, mode: 'created' });
	assert.match(readFileSync(join(folder, 'agent.yaml'), 'utf8'), /Pet seven/);
	const again = await callOk(agent.client, 'save_request', { request, folder: 'agent' });
	assert.deepEqual(again, { file: 'agent.yaml', index: 0, mode: 'unchanged', unchanged: true });
	const refused = await callError(agent.client, 'save_request', { request: { ...request, url: `${base}/pets/8`, headers: {} }, folder: 'agent' });
	assert.match(refused, /^refused: a request named "Pet seven" already exists with different headers, url\. .* \(in agent\.yaml\)$/);
	assert.match(await callError(agent.client, 'save_request', { request, folder: '../outside' }), /^refused: folder must name a collection file/);
	assert.equal(existsSync(join(folder, '..', 'outside.yaml')), false);
});

test('an endpoint edit is kept as an overlay, and a literal bearer is refused', async () => {
	const edited = await callOk(agent.client, 'edit_endpoint', { endpointId: pets(), groups: { headers: { 'X-Tenant': '{{tenant}}' } } });
	assert.deepEqual(edited.changed, ['headers']);
	assert.deepEqual(edited.overlay, { overridden: ['headers'], removed: [], examples: 0, stale: false });
	const overlayFile = join(folder, '.morvane', 'overlays', 'pets.yaml');
	await until('the overlay file', () => existsSync(overlayFile) && readFileSync(overlayFile, 'utf8').includes('X-Tenant'));
	const refused = await callError(agent.client, 'edit_endpoint', { endpointId: pets(), groups: { headers: { Authorization: 'Bearer sk_live_abcdefghijklmnop' } } });
	assert.match(refused, /^nothing was changed:\nrefused: headers\.Authorization looks like a credential/);
	assert.ok(!readFileSync(overlayFile, 'utf8').includes('sk_live'));
	assert.equal((await callOk(agent.client, 'describe_endpoint', { id: pets() })).edited, true);
	const reset = await callOk(agent.client, 'reset_endpoint', { endpointId: pets() });
	assert.deepEqual(reset, { endpointId: pets(), reset: ['headers'], examplesKept: 0 });
	await until('the overlay file removed', () => !existsSync(overlayFile));
});

test('every resource lists and reads back', async () => {
	const { resources } = await agent.client.listResources();
	const uris = resources.map((r) => r.uri);
	assert.deepEqual(uris, [
		'morvane://spec/pets',
		'morvane://collection/agent.yaml',
		'morvane://collection/requests.yaml',
		'morvane://skill',
		'morvane://skill/auth',
		'morvane://skill/chains',
		'morvane://skill/tests',
		'morvane://skill/published-tools',
		'morvane://response/last'
	]);
	for (const { uri, mimeType } of resources) {
		const read = await agent.client.readResource({ uri });
		assert.equal(read.contents.length, 1, uri);
		assert.equal(read.contents[0].uri, uri);
		assert.equal(read.contents[0].mimeType, mimeType, uri);
		assert.ok(read.contents[0].text.length > 0, uri);
	}
	const spec = (await agent.client.readResource({ uri: 'morvane://spec/pets' })).contents[0].text;
	assert.match(spec, /^openapi: "3\.0\.0"$/m);
	assert.match(spec, /\/pets\/\{id\}:/);
	const last = JSON.parse((await agent.client.readResource({ uri: 'morvane://response/last' })).contents[0].text);
	assert.equal(last.status, 200);
	await assert.rejects(agent.client.readResource({ uri: 'morvane://nope/x' }), /unknown resource: morvane:\/\/nope\/x/);
});

test('in mode "ask" a send waits for the card, and a refused variable never shows one', async () => {
	await page.inPage(`e2e.settings.update({ agentApprovalMode: 'ask' }); return true;`);
	try {
		const refused = await callError(agent.client, 'set_variable', { name: 'apiToken', value: 'plain-secret' });
		assert.match(refused, /^refused: apiToken is a credential name/);
		assert.equal(await approvalCard(app.session), null);

		const pending = agent.client.callTool({ name: 'send_request', arguments: { endpointId: pets(), sessionId, bodyMode: 'summary' } });
		const card = await until('the approval card', async () => {
			const text = await approvalCard(app.session);
			return text?.includes('/pets') ? text : null;
		});
		for (const part of ['e2e-agent', 'GET', 'Host', `127.0.0.1:${api.address().port}`, 'Environment', 'local']) assert.ok(card.includes(part), `${part} in ${card}`);
		await page.shot('ask-card');
		await answerCard(app.session, 'Allow');
		const result = await pending;
		assert.equal(result.isError, false, JSON.stringify(result));
		assert.equal(result.structuredContent.status, 200);
		assert.equal(result.structuredContent.bodyMode, 'summary');
		assert.equal(await approvalCard(app.session), null);
	} finally {
		await page.inPage(`e2e.settings.update({ agentApprovalMode: 'auto' }); return true;`);
	}
});
