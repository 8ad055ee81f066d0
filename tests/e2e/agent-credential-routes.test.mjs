// An agent cannot route a stored secret: in the mode where a plain GET runs without asking, every
// tool that takes a request or a chain node from an agent refuses a proxy, TLS or insecure setting
// and an inline credential naming a secret, by the field's name, before anything is sent to the
// loopback API or the loopback proxy and before anything is saved.

import assert from 'node:assert/strict';
import { existsSync, mkdirSync, readdirSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { after, before, test } from 'node:test';
import { artifactsDir, startApp } from './support/desktop.mjs';
import { approvalCard, callError, callOk, connectAgent, closeEchoes, disconnectAgent, startEcho } from './support/agent.mjs';
import { pageSteps } from './support/page.mjs';
import { until } from './support/webdriver.mjs';

const artifacts = artifactsDir('agent-credential-routes');
const PROJECT = 'e2e-agent-routes';
const SECRET = 'route-secret-5f1c9a7e';

let app;
let page;
let agent;
let folder;
let api;
let proxy;
let endpoint;

// Each field an agent might use to send a stored secret somewhere of its choosing.
const FIELDS = [
	{ field: 'settings.proxy', apply: (r) => ({ ...r, settings: { proxy: { url: proxy.base, auth: { username: 'agent', passwordRef: 'API_SECRET' } } } }) },
	{ field: 'settings.tls', apply: (r) => ({ ...r, settings: { tls: { clientCertRef: 'API_SECRET', clientKeyRef: 'API_SECRET' } } }) },
	{ field: 'settings.insecure', apply: (r) => ({ ...r, settings: { insecure: true } }) },
	{ field: 'auth.inline.valueRef', apply: (r) => ({ ...r, auth: { provider: '', inline: { scheme: 'apiKey', name: 'key', placement: 'query', valueRef: 'API_SECRET' } } }) }
];

const inlineGet = () => ({ name: 'Echo', method: 'GET', url: `${api.base}/pets` });
const userChain = (field) => `route-${field.replaceAll('.', '-')}`;
const agentChain = (request) => ({ name: 'Agent route', nodes: [{ id: 'n1', type: 'request', position: { x: 0, y: 0 }, request: { inline: request } }] });

// Each tool that takes a request or a chain node, with where it names the field.
const TOOLS = [
	{ tool: 'send_request', args: ({ apply }) => ({ request: apply(inlineGet()) }), where: 'request.' },
	{ tool: 'save_request', args: ({ apply }) => ({ request: apply(inlineGet()) }), where: 'request.' },
	{ tool: 'save_chain', args: ({ apply }) => ({ chain: agentChain(apply(inlineGet())) }), where: 'node "n1" request.' },
	{ tool: 'run_chain', args: ({ field }) => ({ name: userChain(field) }), where: 'node "n1" request.' },
	{
		tool: 'edit_endpoint',
		// An endpoint edit takes groups, not a request: the same fields, at the top.
		args: ({ apply }) => {
			const { settings, auth } = apply({});
			return { endpointId: endpoint, groups: settings ? { settings } : { auth } };
		},
		where: ''
	}
];


// The project's own API, on the echo server: its host is one the project already uses.
const petsSpec = (url) => `openapi: 3.0.0
info:
  title: Pets
  version: '1'
servers:
  - url: ${url}
paths:
  /pets:
    get:
      responses:
        '200':
          description: the pets
`;

const chainsDir = () => join(folder, '.morvane', 'chains');
const savedState = () => ({
	requests: existsSync(join(folder, 'requests.yaml')),
	overlays: existsSync(join(folder, '.morvane', 'overlays')) ? readdirSync(join(folder, '.morvane', 'overlays')) : [],
	chains: readdirSync(chainsDir()).sort()
});

before(async () => {
	mkdirSync(artifacts, { recursive: true });
	api = await startEcho();
	proxy = await startEcho();
	app = await startApp(artifacts);
	page = pageSteps(app.session, artifacts, 'routes');
	await until('the page hooks', () => app.session.execute('return !!window.__MORVANE_E2E__?.settings;'));
	folder = join(app.desktop.scratch, 'routes-project');
	mkdirSync(join(folder, '.morvane', 'providers'), { recursive: true });
	writeFileSync(join(folder, 'pets.yaml'), petsSpec(api.base));
	writeFileSync(join(folder, '.morvane', 'providers', 'pets.yaml'), 'id: pets\nname: Pets\nurl: pets.yaml\n');
	mkdirSync(chainsDir(), { recursive: true });
	// Chains the user saved, which an agent may run: the same fields in their inline node.
	for (const entry of FIELDS) {
		const chain = { formatVersion: 3, ...agentChain(entry.apply(inlineGet())), name: userChain(entry.field) };
		writeFileSync(join(chainsDir(), `${userChain(entry.field)}.yaml`), JSON.stringify(chain));
	}
	await page.openProject(PROJECT, 'Routes project', folder);
	await page.inPage(`await e2e.invoke('secret_set', { projectId: args[0], key: 'API_SECRET', value: args[1], keychain: false }); return true;`, [PROJECT, SECRET]);
	await page.inPage(`e2e.settings.update({ agentApprovalMode: 'balanced' }); return true;`);
	agent = await connectAgent(page);
	endpoint = await until('the pet endpoints', async () => {
		const listed = await callOk(agent.client, 'list_endpoints', {});
		return listed.endpoints?.find((e) => e.method === 'GET')?.id ?? null;
	});
	await until('the user chains', async () => (await callOk(agent.client, 'list_chains')).chains?.length === FIELDS.length);
	await callOk(agent.client, 'start_session', { title: 'Routes' });
});

after(async () => {
	await disconnectAgent(page, agent?.client).catch(() => {});
	await app?.stop();
	closeEchoes(api, proxy);
});

test('a plain inline GET reaches the echo API, so a leak would show', async () => {
	const sent = await callOk(agent.client, 'send_request', { request: inlineGet() });
	assert.equal(sent.status, 200, JSON.stringify(sent));
	assert.equal(api.seen.length, 1);
	api.seen.length = 0;
});

test('every tool refuses every field that routes a secret, naming it, with nothing sent or saved', async () => {
	const before = savedState();
	for (const { tool, args, where } of TOOLS) {
		for (const entry of FIELDS) {
			const text = await callError(agent.client, tool, args(entry));
			// An endpoint edit refuses its whole auth group, which is where an inline credential sits.
			const named = tool === 'edit_endpoint' && entry.field.startsWith('auth.') ? '"auth"' : `${where}${entry.field}`;
			assert.ok(text.includes(`refused: ${named}`), `${tool} × ${entry.field}: ${text}`);
			assert.ok(!text.includes(SECRET), `${tool} × ${entry.field}: ${text}`);
		}
	}
	assert.equal(await approvalCard(app.session), null);
	assert.deepEqual(api.seen, []);
	assert.deepEqual(proxy.seen, []);
	assert.deepEqual(savedState(), before);
	assert.equal(before.requests, false);
});
