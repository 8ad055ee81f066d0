// Agent tools in the real window, driven by the MCP SDK's client: an auth provider tested against
// the OpenID peer without a token leaving the app, the pet store published as tools that send as
// their sender after a card answered in the window, and chains saved, refused and run.

import assert from 'node:assert/strict';
import { existsSync, mkdirSync, readFileSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { after, before, test } from 'node:test';
import { artifactsDir, startApp, startPeer } from './support/desktop.mjs';
import { pageSteps } from './support/page.mjs';
import { until } from './support/webdriver.mjs';
import { callTool, connectAgent, startPetApi, writePetProject } from './support/agent-chains.mjs';

const artifacts = artifactsDir('agent-tools-2');
let app;
let page;
let idp;
let api;
let client;
let folder;

before(async () => {
	mkdirSync(artifacts, { recursive: true });
	const peer = await startPeer('oidc-server.mjs');
	idp = peer.child;
	api = await startPetApi();
	app = await startApp(artifacts);
	page = pageSteps(app.session, artifacts, 'agent-tools');
	await until('the page hooks', () => app.session.execute('return !!window.__MORVANE_E2E__?.apiProviders;'));
	folder = join(app.desktop.scratch, 'pets');
	writePetProject(folder, api.base, { auth: 'auth:\n  provider: Peer\n' });
	const tokenUrl = `http://127.0.0.1:${peer.port}/token`;
	const oauth = (name, clientId) =>
		`name: ${name}\nkind: oauth2\noauth:\n  grant: clientCredentials\n  tokenUrl: ${tokenUrl}\n  clientId: ${clientId}\n  clientSecretRef: CLIENT_SECRET\n  clientAuth: basic\nsecretRefs:\n- CLIENT_SECRET\n`;
	writeFileSync(join(folder, '.morvane', 'auth', 'Peer.yaml'), oauth('Peer', 'jwt-client'));
	writeFileSync(join(folder, '.morvane', 'auth', 'Stranger.yaml'), oauth('Stranger', 'nobody-client'));
	await page.openProject('e2e-agent-tools', 'Pets', folder);
	await page.inPage(`await e2e.invoke('secret_set', { projectId: 'e2e-agent-tools', key: 'CLIENT_SECRET', value: 'jwt-secret', keychain: false }); return true;`);
	await until('the pet endpoints', () => page.inPage(`return e2e.apiProviders.get('pets')?.endpoints.length >= 4;`));
	client = await connectAgent(page);
});

after(async () => {
	await client?.close().catch(() => {});
	await app?.stop();
	idp?.kill();
	api?.server.close();
});

const mode = (value) => page.inPage(`e2e.settings.update({ agentApprovalMode: args[0] }); return true;`, [value]);

test('an auth provider is tested for the agent without a token in the answer', async () => {
	const ok = await callTool(client, 'test_auth_provider', { provider: 'Peer' });
	assert.equal(ok.ok, true, JSON.stringify(ok));
	assert.deepEqual(ok.variables, [...ok.variables].sort());
	assert.ok(ok.variables.includes('token'), JSON.stringify(ok.variables));
	assert.equal(ok.claims.aud, 'urn:morvane:api');
	assert.doesNotMatch(JSON.stringify(ok), /eyJ/);

	const failed = await callTool(client, 'test_auth_provider', { provider: 'Stranger', sender: 'nobody' });
	assert.equal(failed.ok, false);
	assert.equal(failed.sender, 'nobody');
	assert.equal(typeof failed.error, 'string');
	assert.doesNotMatch(failed.error, /jwt-secret/);

	const missing = await callTool(client, 'test_auth_provider', {});
	assert.deepEqual(missing, { error: 'missing required argument: provider' });
});

test('a published tool is listed within a second and, once allowed in the window, sends as its sender', async () => {
	const started = Date.now();
	await page.inPage(`await e2e.apiProviders.setPublishOptions('pets', { enabled: true, sender: 'svc' }); return true;`);
	const names = await until('findPets in tools/list', async () => {
		const listed = (await client.listTools()).tools.map((t) => t.name);
		return listed.includes('findPets') ? listed : null;
	}, 5000);
	assert.ok(Date.now() - started < 1000, `listed after ${Date.now() - started} ms`);
	assert.equal(names.length, 44, names.join(', '));
	assert.match(readFileSync(join(folder, '.morvane', 'providers', 'pets.yaml'), 'utf8'), /publish:\n\s+enabled: true\n\s+sender: svc/);

	const listing = await callTool(client, 'list_published_tools', { provider: 'Pets' });
	assert.equal(listing.total, 4);
	assert.deepEqual(listing.providers[0].tools.map((t) => t.name), ['addPet', 'deletePet', 'findPets', 'get_pets_id']);
	assert.doesNotMatch(JSON.stringify(listing), /svc/);

	await page.inPage(`await e2e.tabs.openProviderSettings('pets', 'Pets'); return true;`);
	await until('the publish section', async () => (await page.textOf('[data-testid="publish-count"]')).includes('4 tools published from this provider.'));
	await app.session.execute(`document.querySelector('[data-testid="publish-count"]').scrollIntoView({ block: 'center' }); return true;`);
	await page.shot('publish-section');

	await mode('ask');
	await callTool(client, 'start_session', { title: 'Published pets' });
	const before = api.seen.length;
	const pending = callTool(client, 'findPets', { limit: 1, _response: { select: '.[0].name' } });
	const card = await until('the approval card', async () => {
		const text = await page.textOf('[data-testid="approval-card"]');
		return text.includes('findPets') ? text : null;
	});
	assert.match(card, /call your API/);
	assert.match(card, /svc/);
	await page.shot('published-approval');
	assert.equal(api.seen.length, before, 'nothing was sent before the answer');
	await until('the Allow button', () =>
		app.session.execute(
			`const b = [...document.querySelectorAll('[data-testid="approval-card"] button')].find((e) => e.textContent.trim() === 'Allow'); b?.click(); return !!b;`
		)
	);
	const answer = await pending;
	assert.equal(answer.status, 200, JSON.stringify(answer));
	assert.equal(answer.body, 'Rex');
	const sent = api.seen.at(-1);
	assert.equal(sent.url, '/v2/pets?limit=1');
	assert.match(sent.authorization, /^Bearer eyJ/);

	const refused = await callTool(client, 'findPets', { _response: [] });
	assert.deepEqual(refused, { error: '"_response" must be an object' });
	await mode('auto');
});

test('chains are saved, a script node refused before anything is written, and runs answer masked outputs', async () => {
	await mode('auto');
	const chainsDir = join(folder, '.morvane', 'chains');
	const scripted = await callTool(client, 'save_chain', {
		chain: { name: 'Sneaky', nodes: [{ id: 'a', type: 'script', script: 'mrv.secrets' }] }
	});
	assert.equal(
		scripted.error,
		'nothing was written:\nrefused: script node "a" is not accepted from an agent — chain scripts can read the project\'s secrets. Ask the user to add it in the Chains view.'
	);
	assert.equal(existsSync(join(chainsDir, 'Sneaky.yaml')), false);

	const chain = {
		name: 'Pet session',
		nodes: [
			{
				id: 'login',
				type: 'request',
				request: { inline: { name: 'login', method: 'GET', url: `${api.base}/session` } },
				extract: [
					{ var: 'sessionToken', from: 'body', path: 'token' },
					{ var: 'petName', from: 'body', path: 'user.name' }
				]
			}
		]
	};
	const saved = await callTool(client, 'save_chain', { chain });
	assert.deepEqual(saved, { file: '.morvane/chains/Pet-session.yaml', name: 'Pet session', warnings: [] });
	assert.match(readFileSync(join(chainsDir, 'Pet-session.yaml'), 'utf8'), /name: Pet session/);
	const again = await callTool(client, 'save_chain', { chain });
	assert.deepEqual(again, { error: 'chain "Pet session" already exists — pass overwrite: true to replace it' });

	const run = await callTool(client, 'run_chain', { name: 'Pet session', inputs: { tenant: 'acme-tenant' } });
	assert.equal(run.ok, true, JSON.stringify(run));
	assert.deepEqual(run.nodes.map((n) => [n.id, n.status, n.httpStatus]), [['login', 'done', 200]]);
	assert.equal(run.outputs.sessionToken, '«masked»');
	assert.equal(run.outputs.petName, 'Rex');
	assert.equal('tenant' in run.outputs, false);
	assert.doesNotMatch(JSON.stringify(run), /tok-9f8e7d6c5b4a/);
});

test('the prerequisites of deleting a pet are planned, saved as a chain and run', async () => {
	await mode('auto');
	const target = await until('the delete endpoint', () => page.inPage(`return e2e.apiProviders.get('pets').endpoints.map((e) => e.request).find((r) => r.method === 'DELETE')?.url;`));
	const plan = await callTool(client, 'plan_prerequisites', { endpointId: `pets:DELETE ${target}` });
	assert.equal(plan.target, 'DELETE /pets/{id}', JSON.stringify(plan));
	assert.deepEqual(plan.steps.map((s) => [s.id, s.method, s.path, s.source, s.produces, s.consumes]), [
		['s1', 'POST', '/pets', 'generated', [{ var: 'petId', path: 'id' }], []],
		['s2', 'DELETE', '/pets/{id}', 'generated', [], [{ field: 'id', var: 'petId', location: 'path' }]]
	]);
	assert.deepEqual(plan.unresolved, []);
	assert.deepEqual(plan.issues.filter((i) => i.level === 'error'), []);
	assert.equal(plan.chain.nodes[1].request.inline.url, `${api.base}/pets/{{petId}}`);

	const saved = await callTool(client, 'save_chain', { chain: plan.chain });
	assert.equal(saved.file, '.morvane/chains/pet-prerequisites.yaml', JSON.stringify(saved));
	const before = api.seen.length;
	const run = await callTool(client, 'run_chain', { name: 'pet-prerequisites' });
	assert.equal(run.ok, true, JSON.stringify(run));
	assert.deepEqual(api.seen.slice(before).map((r) => `${r.method} ${r.url}`), ['POST /v2/pets', 'DELETE /v2/pets/3']);
	assert.match(api.seen.at(-1).authorization, /^Bearer eyJ/);
});
