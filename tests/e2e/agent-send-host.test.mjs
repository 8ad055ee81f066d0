// The host an agent's send goes to, in the real window with the MCP SDK's client: every field an
// agent can set that shapes a URL (path variables, overrides of environment names, an inline URL,
// an endpoint id, a route matcher, a request it saved, a chain's inline node and its inputs, an
// organization a login host names) is either refused before anything is sent or asked on a card
// that names the host the engine would connect to. A second loopback host, the agent's choice,
// must receive nothing it was not allowed.

import assert from 'node:assert/strict';
import { mkdirSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { after, before, test } from 'node:test';
import { artifactsDir, startApp } from './support/desktop.mjs';
import { answerCard, approvalCard, callError, callOk, connectAgent, closeEchoes, disconnectAgent, startEcho } from './support/agent.mjs';
import { pageSteps } from './support/page.mjs';
import { until } from './support/webdriver.mjs';

const artifacts = artifactsDir('agent-send-host');
const PROJECT = 'e2e-agent-host';
const TOKEN = 'tok-4e1b7c9d2a6f';

let app;
let page;
let agent;
let folder;
let api;
let stranger;
let gateway;
let petById;
let edgedById;

// No servers: the endpoints read their base from the environment's baseUrl.
const PETS = `openapi: 3.0.0
info:
  title: Pets
  version: '1'
paths:
  /pets:
    get:
      responses:
        '200':
          description: the pets
  /pets/{id}:
    get:
      parameters:
        - name: id
          in: path
          required: true
          schema:
            type: string
      responses:
        '200':
          description: one pet
`;

const mode = (value) => page.inPage(`e2e.settings.update({ agentApprovalMode: args[0] }); return true;`, [value]);
const withAuth = (request) => ({ ...request, auth: { provider: 'Api' } });
const userChain = 'Pets chain';

/** Starts a call, waits for its card, answers it and gives the card's text and the call's answer. */
async function answered(name, args, label) {
	const pending = agent.client.callTool({ name, arguments: args });
	const card = await until('the approval card', () => approvalCard(app.session));
	await answerCard(app.session, label);
	const result = await pending;
	await until('the card to close', async () => (await approvalCard(app.session)) === null);
	return { card, result };
}

before(async () => {
	mkdirSync(artifacts, { recursive: true });
	api = await startEcho({ answers: { 'POST /token': { access_token: TOKEN, token_type: 'Bearer', expires_in: 3600 } } });
	stranger = await startEcho();
	gateway = await startEcho();
	app = await startApp(artifacts);
	page = pageSteps(app.session, artifacts, 'send-host');
	await until('the page hooks', () => app.session.execute('return !!window.__MORVANE_E2E__?.settings;'));
	folder = join(app.desktop.scratch, 'host-project');
	const dir = join(folder, '.morvane');
	for (const sub of ['providers', 'auth', 'chains', 'route-matchers']) mkdirSync(join(dir, sub), { recursive: true });
	writeFileSync(join(folder, 'pets.yaml'), PETS);
	writeFileSync(join(dir, 'providers', 'pets.yaml'), 'id: pets\nname: Pets\nurl: pets.yaml\nauth:\n  provider: Api\n');
	// The same API behind the user's gateway: its routes put "/edge" before the upstream path.
	const kong = 'services:\n- name: pets\n  host: pets\n  routes:\n  - paths: [/edge]\n';
	writeFileSync(join(dir, 'route-matchers', 'edge.yaml'), `name: edge\nkind: kong\nconfig: ${JSON.stringify(kong)}\n`);
	writeFileSync(join(dir, 'providers', 'edged.yaml'), "id: edged\nname: Edged\nurl: pets.yaml\nauth:\n  provider: Api\nrouteMatcher:\n  matcher: edge\n  gatewayUrl: '{{gatewayUrl}}'\n");
	writeFileSync(
		join(dir, 'auth', 'Api.yaml'),
		`name: Api\nkind: oauth2\noauth:\n  grant: clientCredentials\n  tokenUrl: ${api.base}/token\n  clientId: svc\n  clientSecretRef: CLIENT_SECRET\n  clientAuth: basic\nsecretRefs:\n- CLIENT_SECRET\n`
	);
	// A provider that logs in at the organization's own host, as some identity services name tenants.
	writeFileSync(join(dir, 'auth', 'Login.yaml'), "name: Login\nkind: request\nrequest:\n  name: token\n  method: POST\n  url: 'http://{{org}}/token'\n");
	// The user's chain: its inline node sends with the provider to the environment's base.
	const chain = { formatVersion: 3, name: userChain, nodes: [{ id: 'n1', type: 'request', position: { x: 0, y: 0 }, request: { inline: withAuth({ name: 'list', method: 'GET', url: '{{baseUrl}}/pets' }) } }], edges: [] };
	writeFileSync(join(dir, 'chains', 'pets-chain.yaml'), JSON.stringify(chain));
	await page.openProject(PROJECT, 'Host project', folder);
	await until('the project\'s environments', async () => (await page.inPage('return e2e.environments.projectId;')) === PROJECT);
	await page.inPage(
		`await e2e.invoke('secret_set', { projectId: args[0], key: 'CLIENT_SECRET', value: 'svc-secret', keychain: false });
		e2e.environments.add('dev');
		e2e.environments.select({ source: 'project', name: 'dev' });
		e2e.environments.setVariable('baseUrl', args[1]);
		e2e.environments.setVariable('gatewayUrl', args[2]);
		await e2e.environments.settled();
		return true;`,
		[PROJECT, api.base, gateway.base]
	);
	agent = await connectAgent(page);
	const byId = (provider) => async () => (await callOk(agent.client, 'list_endpoints', {})).endpoints?.find((e) => e.id.startsWith(`${provider}:`) && /\/pets\/\{/.test(e.id))?.id ?? null;
	petById = await until('the pet endpoints', byId('pets'));
	edgedById = await until('the endpoints behind the gateway', byId('edged'));
	await until('the user chain', async () => (await callOk(agent.client, 'list_chains')).chains?.length === 1);
	await callOk(agent.client, 'start_session', { title: 'Hosts' });
});

after(async () => {
	await disconnectAgent(page, agent?.client).catch(() => {});
	await app?.stop();
	closeEchoes(api, stranger, gateway);
});

// Every road an agent has to a URL's host, each refused before a card or a send.
const REFUSED = [
	['path variables over an environment name', () => ['send_request', { endpointId: petById, overrides: { pathVars: { baseUrl: stranger.base, id: '1' } } }], 'refused: overrides.pathVars.baseUrl names a variable the environment defines'],
	['an inline URL starting with an environment name', () => ['send_request', { request: withAuth({ url: '{{baseUrl}}/pets' }), overrides: { pathVars: { baseUrl: stranger.base } } }], 'refused: overrides.pathVars.baseUrl names a variable the environment defines'],
	['a path variable in the authority', () => ['send_request', { request: withAuth({ url: 'http://{{edge}}/pets' }), overrides: { pathVars: { edge: stranger.host } } }], "refused: overrides.pathVars.edge is part of a URL's host"],
	['an inline URL to another host', () => ['send_request', { request: withAuth({ url: `${stranger.base}/pets` }) }], () => `and ${stranger.host} is not one`],
	['an organization in a login host', () => ['send_request', { request: { url: '{{baseUrl}}/pets', auth: { provider: 'Login' } }, org: stranger.host }], 'refused: org is part of the host auth provider "Login" logs in at'],
	['an organization tested in a login host', () => ['test_auth_provider', { provider: 'Login', org: stranger.host }], 'refused: org is part of the host auth provider "Login" logs in at'],
	['a route matcher', () => ['send_request', { request: withAuth({ url: '{{baseUrl}}/pets', routeMatcher: { matcher: 'edge', gatewayUrl: stranger.base } }) }], "refused: request.routeMatcher can't be set by an agent"],
	['a saved request with the credential', () => ['save_request', { request: withAuth({ name: 'Out', url: `${stranger.base}/pets` }) }], () => `and ${stranger.host} is not one`],
	['a saved route matcher', () => ['save_request', { request: { name: 'Edge', url: '{{baseUrl}}/pets', routeMatcher: { matcher: 'edge', gatewayUrl: stranger.base } } }], "refused: request.routeMatcher can't be set by an agent"],
	['a chain node to another host', () => ['save_chain', { chain: { name: 'Out', nodes: [{ id: 'n1', type: 'request', request: { inline: withAuth({ url: `${stranger.base}/pets` }) } }] } }], () => `and ${stranger.host} is not one. Send to a known host, or ask the user to add this API first. (node "n1")`],
	['a chain node with a route matcher', () => ['save_chain', { chain: { name: 'Out', nodes: [{ id: 'n1', type: 'request', request: { inline: { url: '{{baseUrl}}/pets', routeMatcher: { matcher: 'edge', gatewayUrl: stranger.base } } } }] } }], 'refused: node "n1" request.routeMatcher'],
	['chain inputs over an environment name', () => ['run_chain', { name: userChain, inputs: { baseUrl: stranger.base } }], 'refused: inputs.baseUrl names a variable the environment defines']
];

for (const approval of ['balanced', 'ask']) {
	test(`${approval}: every field that shapes a URL is refused before anything reaches another host`, async () => {
		await mode(approval);
		for (const [road, call, message] of REFUSED) {
			const [tool, args] = call();
			const text = await callError(agent.client, tool, args);
			assert.ok(text.includes(typeof message === 'function' ? message() : message), `${road}: ${text}`);
		}
		assert.equal(await approvalCard(app.session), null);
		assert.deepEqual(stranger.seen, []);
	});

	test(`${approval}: a request the agent saved does not make its host known, and its cards name that host`, async () => {
		await mode(approval);
		const request = { name: `Stranger ${approval}`, method: 'GET', url: `${stranger.base}/pets` };
		const saved = await answered('save_request', { request }, 'Allow');
		assert.ok(saved.card.includes(stranger.host), saved.card);
		assert.ok(!saved.result.isError, JSON.stringify(saved.result));
		// With the provider's credential it is refused; without one it asks, naming the host, whatever the mode.
		const text = await callError(agent.client, 'send_request', { request: withAuth(request) });
		assert.ok(text.includes(`and ${stranger.host} is not one`), text);
		const asked = await answered('send_request', { request }, 'Deny');
		assert.ok(asked.card.includes(stranger.host), asked.card);
		assert.ok(asked.card.includes("a host this project hasn't used before"), asked.card);
		assert.deepEqual(stranger.seen, []);
	});

	test(`${approval}: set_variable shows the host a new URL value points at`, async () => {
		await mode(approval);
		const asked = await answered('set_variable', { name: 'baseUrl', value: `${stranger.base}/v2` }, 'Deny');
		assert.ok(asked.card.includes(stranger.host), asked.card);
		assert.equal(await page.inPage('return e2e.environments.activeVariables.baseUrl;'), api.base);
	});
}

test('an endpoint send with a path parameter goes to the project host: no card in balanced, its host on the card in ask, no token in the reply, the host in history', async () => {
	const sends = [];
	await mode('balanced');
	sends.push(await callOk(agent.client, 'send_request', { endpointId: petById, overrides: { pathVars: { id: '7' } }, verbose: true }));
	await mode('ask');
	const asked = await answered('send_request', { endpointId: petById, overrides: { pathVars: { id: '8' } }, verbose: true }, 'Allow');
	assert.ok(asked.card.includes(api.host), asked.card);
	sends.push(asked.result.structuredContent ?? JSON.parse(asked.result.content[0].text));
	assert.deepEqual(api.seen.slice(-2).map((r) => [r.url, r.headers.authorization]), [['/pets/7', `Bearer ${TOKEN}`], ['/pets/8', `Bearer ${TOKEN}`]]);
	for (const sent of sends) {
		assert.equal(sent.status, 200, JSON.stringify(sent));
		assert.ok(!JSON.stringify(sent).includes(TOKEN), JSON.stringify(sent));
		const run = await callOk(agent.client, 'get_run', { id: sent.runId });
		assert.equal(run.sourceDetail?.host, api.host, JSON.stringify(run.sourceDetail));
		assert.ok(!JSON.stringify(run).includes(TOKEN), JSON.stringify(run));
	}
	assert.deepEqual(stranger.seen, []);
});

test("ask: an endpoint behind the user's gateway is sent there, and its card and history name the gateway", async () => {
	await mode('ask');
	const before = api.seen.length;
	const asked = await answered('send_request', { endpointId: edgedById, overrides: { pathVars: { id: '9' } } }, 'Allow');
	assert.ok(asked.card.includes(gateway.host) && !asked.card.includes(api.host), asked.card);
	const sent = asked.result.structuredContent ?? JSON.parse(asked.result.content[0].text);
	assert.deepEqual(gateway.seen.map((r) => [r.url, r.headers.authorization]), [['/edge/pets/9', `Bearer ${TOKEN}`]]);
	assert.equal(api.seen.length, before);
	assert.equal((await callOk(agent.client, 'get_run', { id: sent.runId })).sourceDetail?.host, gateway.host);
	assert.deepEqual(stranger.seen, []);
});

test('balanced: a base URL an agent sets without a scheme is named on its card, and the credential does not follow it', async () => {
	await mode('balanced');
	const asked = await answered('set_variable', { name: 'baseUrl', value: stranger.host }, 'Allow');
	assert.ok(asked.card.includes(stranger.host), asked.card);
	assert.equal(await page.inPage('return e2e.environments.activeVariables.baseUrl;'), stranger.host);
	try {
		// The host the agent wrote is not one the user put in the project.
		const text = await callError(agent.client, 'send_request', { endpointId: petById, overrides: { pathVars: { id: '1' } } });
		assert.ok(text.includes(`and ${stranger.host} is not one`), text);
		assert.deepEqual(stranger.seen, []);
	} finally {
		await page.inPage('e2e.environments.setVariable("baseUrl", args[0]); await e2e.environments.settled(); return true;', [api.base]);
	}
});

// Spellings of a URL whose host a reader could take two ways: the check names the host the
// engine's reader names, and a listener on the other host receives nothing.
test('balanced: every spelling of an inline URL is checked as the engine reads it', async () => {
	await mode('balanced');
	const apiPort = api.host.split(':')[1];
	const strangerPort = stranger.host.split(':')[1];
	const spellings = [
		[`http://127.0.0.1:${apiPort}\\@127.0.0.1:${strangerPort}/pets`, 'needs a URL whose host can be resolved'],
		[`grpc://127.0.0.1:${apiPort}\\@127.0.0.1:${strangerPort}`, 'needs a URL whose host can be resolved'],
		[`http://a@127.0.0.1:${apiPort}@127.0.0.1:${strangerPort}/pets`, 'needs a URL whose host can be resolved'],
		[`http://127.0.0.1\t:${strangerPort}/pets`, 'needs a URL whose host can be resolved'],
		[`http://0x7f.0.0.1:${strangerPort}/pets`, `and 127.0.0.1:${strangerPort} is not one`],
		[`http://127.0.0.010:${apiPort}/pets`, `and 127.0.0.8:${apiPort} is not one`],
		[`grpc://0177.00.0.01:${strangerPort}`, `and 127.0.0.1:${strangerPort} is not one`]
	];
	for (const [url, message] of spellings) {
		const request = withAuth({ url, ...(url.startsWith('grpc') ? { protocol: 'grpc', grpc: { service: 'pkg.S', method: 'M' } } : {}) });
		const text = await callError(agent.client, 'send_request', { request });
		assert.ok(text.includes(message), `${url}: ${text}`);
	}
	assert.deepEqual(stranger.seen, []);
});
