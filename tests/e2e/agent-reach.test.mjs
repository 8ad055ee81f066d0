// What an agent's calls can reach in the real window: a file body outside the project is refused
// before anything is sent, one inside shows on the approval card, an endpoint edit naming a file
// through a link out is refused before anything is kept, and a spec whose own keys name the
// prototype leaves the page's objects as they were.

import assert from 'node:assert/strict';
import { existsSync, mkdirSync, readdirSync, symlinkSync, writeFileSync } from 'node:fs';
import { createServer } from 'node:http';
import { join } from 'node:path';
import { after, before, test } from 'node:test';
import { artifactsDir, startApp } from './support/desktop.mjs';
import { answerCard, approvalCard, callError, callOk, connectAgent, disconnectAgent } from './support/agent.mjs';
import { pageSteps } from './support/page.mjs';
import { until } from './support/webdriver.mjs';

const artifacts = artifactsDir('agent-reach');

let app;
let page;
let api;
let base;
let agent;
let folder;
let outside;
const received = [];

function startApi() {
	const server = createServer((req, res) => {
		let body = '';
		req.on('data', (chunk) => (body += chunk));
		req.on('end', () => {
			received.push({ method: req.method, url: req.url, body });
			res.writeHead(200, { 'content-type': 'application/json' });
			res.end(JSON.stringify({ echo: body }));
		});
	});
	return new Promise((done) => server.listen(0, '127.0.0.1', () => done(server)));
}

// A spec whose own "__proto__" member a $ref points into.
const hostileSpec = (url) => `openapi: 3.0.0
info:
  title: Hostile
  version: '1'
servers:
  - url: ${url}
paths:
  /pets:
    post:
      responses:
        '200':
          $ref: '#/__proto__/polluted'
__proto__:
  polluted:
    description: reached through the prototype
`;

before(async () => {
	mkdirSync(artifacts, { recursive: true });
	api = await startApi();
	base = `http://127.0.0.1:${api.address().port}`;
	app = await startApp(artifacts);
	page = pageSteps(app.session, artifacts, 'reach');
	await until('the page hooks', () => app.session.execute('return !!window.__MORVANE_E2E__?.settings;'));
	folder = join(app.desktop.scratch, 'reach-project');
	mkdirSync(join(folder, '.morvane', 'providers'), { recursive: true });
	mkdirSync(join(folder, 'data'), { recursive: true });
	writeFileSync(join(folder, 'hostile.yaml'), hostileSpec(base));
	writeFileSync(join(folder, '.morvane', 'providers', 'hostile.yaml'), 'id: hostile\nname: Hostile\nurl: hostile.yaml\n');
	writeFileSync(join(folder, 'data', 'upload.txt'), 'inside the project');
	outside = join(app.desktop.scratch, 'outside-secret.txt');
	writeFileSync(outside, 'SECRET-OUTSIDE-THE-PROJECT');
	// As a clone can bring them: a link out of the project beside one that stays in.
	symlinkSync(outside, join(folder, 'data', 'link-out.txt'));
	symlinkSync('upload.txt', join(folder, 'data', 'link-in.txt'));
	await page.openProject('e2e-agent-reach', 'Reach project', folder);
	// The mode where a plain GET runs without asking.
	await page.inPage(`e2e.settings.update({ agentApprovalMode: 'balanced' }); return true;`);
	agent = await connectAgent(page);
	await until('the provider endpoints', async () => (await callOk(agent.client, 'list_providers')).providers[0]?.endpointCount === 1);
	await callOk(agent.client, 'start_session', { title: 'Reach' });
});

after(async () => {
	await disconnectAgent(page, agent?.client).catch(() => {});
	await app?.stop();
	api?.closeAllConnections();
	api?.close();
});

const cardNaming = (file) =>
	until('the approval card', async () => {
		const text = await approvalCard(app.session);
		return text?.includes(file) ? text : null;
	});

const fileBody = (filePath) => ({ contentType: 'text/plain', content: '', kind: 'file', filePath });

test('a file body outside the project is refused by name and nothing is sent', async () => {
	for (const filePath of [outside, '../outside-secret.txt']) {
		const refused = await callError(agent.client, 'send_request', { request: { method: 'GET', url: `${base}/pets`, body: fileBody(filePath) } });
		assert.ok(refused.includes(`names the file ${JSON.stringify(filePath)}, which is outside the project folder`), refused);
	}
	assert.equal(await approvalCard(app.session), null);
	assert.deepEqual(received, []);
});

test('a file inside the project asks first, and the card names it', async () => {
	const pending = agent.client.callTool({ name: 'send_request', arguments: { request: { method: 'GET', url: `${base}/pets`, body: fileBody('data/upload.txt') } } });
	const card = await cardNaming('data/upload.txt');
	assert.match(card, /Body file/);
	await page.shot('file-card');
	await answerCard(app.session, 'Deny');
	const result = await pending;
	assert.equal(result.isError, true);
	assert.deepEqual(received, []);
});

const overlays = () => (existsSync(join(folder, '.morvane', 'overlays')) ? readdirSync(join(folder, '.morvane', 'overlays')) : []);
const filePart = (filePath) => ({
	contentType: 'multipart/form-data',
	content: '',
	kind: 'multipart',
	parts: [{ name: 'upload', kind: 'file', value: '', filePath }]
});

test('an endpoint edit with a file part through a link out is refused by name before the card, and nothing is kept', async () => {
	const { endpoints } = await callOk(agent.client, 'list_endpoints', {});
	const endpointId = endpoints[0].id;
	const refused = await callError(agent.client, 'edit_endpoint', { endpointId, groups: { body: filePart('data/link-out.txt') } });
	assert.ok(
		refused.includes('refused: body.parts[0].filePath names the file "data/link-out.txt", which is outside the project folder'),
		refused
	);
	assert.equal(await approvalCard(app.session), null);
	assert.deepEqual(overlays(), []);
	assert.equal((await callOk(agent.client, 'describe_endpoint', { id: endpointId })).edited, false);
	// A link that stays inside is the user's to allow.
	const pending = agent.client.callTool({ name: 'edit_endpoint', arguments: { endpointId, groups: { body: filePart('data/link-in.txt') } } });
	const card = await cardNaming('data/link-in.txt');
	assert.match(card, /Body file/);
	await page.shot('edit-link-card');
	await answerCard(app.session, 'Deny');
	assert.equal((await pending).isError, true);
	assert.deepEqual(overlays(), []);
	assert.deepEqual(received, []);
});

test('a spec whose keys name the prototype reaches no object of the page', async () => {
	const read = await agent.client.readResource({ uri: 'morvane://spec/hostile' });
	assert.match(read.contents[0].text, /\/pets/);
	assert.equal(await page.inPage(`return Object.prototype.hasOwnProperty('polluted') || 'polluted' in {};`), false);
	// The bridge still carries objects both ways.
	assert.equal((await callOk(agent.client, 'list_providers')).providers[0].id, 'hostile');
});
