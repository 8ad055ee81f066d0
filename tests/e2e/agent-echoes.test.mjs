// What an agent reads of an API that echoes what it got: the session cookie the API set, and
// that the app's jar then sends, is in no send_request result, in any encoding the API uses.

import assert from 'node:assert/strict';
import { mkdirSync, writeFileSync } from 'node:fs';
import { createServer } from 'node:http';
import { join } from 'node:path';
import { after, before, test } from 'node:test';
import { artifactsDir, startApp } from './support/desktop.mjs';
import { callOk, connectAgent, disconnectAgent } from './support/agent.mjs';
import { pageSteps } from './support/page.mjs';
import { until } from './support/webdriver.mjs';

const artifacts = artifactsDir('agent-echoes');
const SESSION = 's3ss/9Qx+Lm7=Zt';

let app;
let page;
let agent;
let api;
let base;
const cookies = [];

const utf16Hex = (text) => Buffer.from(text, 'utf16le').toString('hex');
const spellings = (text) => ({
	plain: text,
	base64: Buffer.from(text).toString('base64'),
	base64url: Buffer.from(text).toString('base64url'),
	hex: Buffer.from(text).toString('hex'),
	html: [...text].map((c) => `&#x${c.codePointAt(0).toString(16)};`).join(''),
	utf16: utf16Hex(text),
	percentOfBase64: encodeURIComponent(Buffer.from(text).toString('base64'))
});

// The first reply sets the session cookie and says it; later ones echo the Cookie header.
function startApi() {
	const server = createServer((req, res) => {
		cookies.push(req.headers.cookie ?? '');
		const first = req.url === '/login';
		const headers = { 'content-type': 'application/json' };
		if (first) headers['set-cookie'] = `sid=${SESSION}; Path=/; HttpOnly`;
		res.writeHead(200, headers);
		res.end(JSON.stringify(first ? { welcome: spellings(SESSION) } : { cookie: spellings(req.headers.cookie ?? '') }));
	});
	return new Promise((done) => server.listen(0, '127.0.0.1', () => done(server)));
}

const spec = (url) => `openapi: 3.0.0
info:
  title: Echo
  version: '1'
servers:
  - url: ${url}
paths:
  /login:
    get:
      responses:
        '200':
          description: signed in
`;

before(async () => {
	mkdirSync(artifacts, { recursive: true });
	api = await startApi();
	base = `http://127.0.0.1:${api.address().port}`;
	app = await startApp(artifacts);
	page = pageSteps(app.session, artifacts, 'echoes');
	await until('the page hooks', () => app.session.execute('return !!window.__MORVANE_E2E__?.settings;'));
	const folder = join(app.desktop.scratch, 'echoes-project');
	mkdirSync(join(folder, '.morvane', 'providers'), { recursive: true });
	writeFileSync(join(folder, 'echo.yaml'), spec(base));
	writeFileSync(join(folder, '.morvane', 'providers', 'echo.yaml'), 'id: echo\nname: Echo\nurl: echo.yaml\n');
	await page.openProject('e2e-agent-echoes', 'Echoes project', folder);
	await page.inPage(`e2e.settings.update({ agentApprovalMode: 'auto' }); return true;`);
	agent = await connectAgent(page);
	await callOk(agent.client, 'start_session', { title: 'Echoes' });
});

after(async () => {
	await disconnectAgent(page, agent?.client).catch(() => {});
	await app?.stop();
	api?.closeAllConnections();
	api?.close();
});

const leaks = (result, value) =>
	Object.entries(spellings(value)).filter(([, spelled]) => JSON.stringify(result).includes(spelled.slice(0, 12)) && spelled.length >= 12);

test('the cookie an API set is hidden in every spelling, in the reply that set it and in the echoes after', async () => {
	const login = await callOk(agent.client, 'send_request', { request: { method: 'GET', url: `${base}/login` }, verbose: true });
	assert.equal(login.status, 200, JSON.stringify(login));
	assert.deepEqual(leaks(login, SESSION), [], JSON.stringify(login));
	const echoed = await callOk(agent.client, 'send_request', { request: { method: 'GET', url: `${base}/me` }, verbose: true });
	assert.equal(echoed.status, 200, JSON.stringify(echoed));
	// The jar sent it, so a leak would show.
	assert.ok(cookies.at(-1).includes(SESSION), cookies.at(-1));
	assert.deepEqual(leaks(echoed, SESSION), [], JSON.stringify(echoed));
	assert.ok(JSON.stringify(echoed).includes('•••'), JSON.stringify(echoed));
});
