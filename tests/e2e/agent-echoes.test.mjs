// What an agent reads of an API that echoes what it got: the session cookie the API set, and
// that the app's jar then sends, is in no send_request result, in any encoding the API uses; the
// token of the user's own send is in no history row the agent reads; the row an agent's send
// writes itself is the one the page writes for it.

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
const TOKEN = 't0k3n/Wq8+Rv5=Yp';
const KEY = 'k3y-Zr4%Tn8+Qs';
const PASSWORD = 'p\u00e4ss w\"rd/9';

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
		if (req.url === '/whoami') return res.end(JSON.stringify({ authorization: spellings(req.headers.authorization ?? '') }));
		if (req.url.startsWith('/echo')) {
			let body = '';
			req.on('data', (chunk) => (body += chunk));
			req.on('end', () =>
				res.end(
					JSON.stringify({
						note: 'snowman \u2603 and \u{1F600}',
						url: req.url,
						authorization: spellings(req.headers.authorization ?? ''),
						key: spellings(req.headers['x-api-key'] ?? ''),
						cookie: spellings(req.headers.cookie ?? ''),
						body: spellings(body),
						// Past the snippet's cut, in characters outside ASCII.
						pad: '\u00e9\u20ac'.repeat(3000)
					})
				)
			);
			return;
		}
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
	writeFileSync(
		join(folder, 'own.yaml'),
		['formatVersion: 2', 'name: Own', 'requests:', '  - name: Who am I', '    method: GET', `    url: ${base}/whoami`, '    headers:', `      Authorization: Bearer ${TOKEN}`, ''].join('\n')
	);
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

// The row of the user's own send is what the agent reads back of it: the reply echoed the token
// as base64 of the header and more, which no pattern of a token finds.
test("the token of the user's own send is in no spelling in the history row the agent reads", async () => {
	const folder = join(app.desktop.scratch, 'echoes-project');
	await page.inPage(`const c = await e2e.invoke('read_collection', { path: args[0] }); e2e.tabs.openCollectionRequest(args[0], 0, c.requests[0]);`, [join(folder, 'own.yaml')]);
	await page.visible('input[aria-label="URL"]');
	const status = '[data-region="bottom"] [data-panel="response"] [data-status]';
	await page.clickOn('button[title="Send (Ctrl+Enter)"]');
	await until('the reply', async () => (await page.textOf(status)).trim() === '200');
	const history = await until('the row', async () => {
		const runs = (await callOk(agent.client, 'get_history', { limit: 5 })).runs;
		return runs.find((r) => r.url.endsWith('/whoami')) ?? null;
	});
	const run = await callOk(agent.client, 'get_run', { id: history.id, body_limit: 2000 });
	assert.equal(run.bodySource, 'historyPrefix', JSON.stringify(run));
	const sent = `Bearer ${TOKEN}`;
	assert.deepEqual([...leaks(run, TOKEN), ...leaks(run, sent)], [], JSON.stringify(run));
	assert.ok(JSON.stringify(run.body).includes('•••'), JSON.stringify(run));
	assert.ok(!JSON.stringify(run.request).includes(TOKEN), JSON.stringify(run.request));
	await page.shot('02-own-send-row');
});

// The send writes its own row beside its reply; with the page's road for the row, the same send
// must leave the same row: every column but the id and the times.
test("an agent's send writes the row the page writes for it", async () => {
	const request = {
		method: 'POST',
		url: `${base}/echo?api_key=${encodeURIComponent(KEY)}&page=2`,
		headers: { Authorization: `Bearer ${TOKEN}`, 'X-Api-Key': KEY },
		body: { password: PASSWORD, note: 'caf\u00e9' }
	};
	const own = await callOk(agent.client, 'send_request', { request });
	assert.equal(own.status, 200, JSON.stringify(own));
	// The agent's very next call reads the run whole, as the send kept it, not the row's prefix.
	const reread = await callOk(agent.client, 'get_run', { id: own.runId });
	assert.equal(reread.bodySource, 'full', JSON.stringify(reread).slice(0, 300));
	assert.equal(reread.body, own.body);
	// The page's road: the send is told of no connection to write through.
	await page.inPage(`const h = e2e.runStore.host; window.__keptConnection = h.historyConnection; h.historyConnection = undefined; return true;`);
	let other;
	try {
		other = await callOk(agent.client, 'send_request', { request });
	} finally {
		await page.inPage(`e2e.runStore.host.historyConnection = window.__keptConnection; return true;`);
	}
	assert.equal(typeof own.runId, 'number', JSON.stringify(own));
	assert.equal(typeof other.runId, 'number', JSON.stringify(other));
	assert.notEqual(own.runId, other.runId);
	// The first answered the agent from the send, the second from the page: the same result.
	const apart = ({ runId, durationMs, ...rest }) => rest;
	assert.deepEqual(apart(own), apart(other));
	for (const value of [TOKEN, KEY, PASSWORD, SESSION]) assert.deepEqual(leaks(own, value), [], `${value}: ${JSON.stringify(own)}`);
	const rows = await page.inPage(`return await e2e.runStore.host.db.select('SELECT * FROM run_history WHERE id IN ($1, $2) ORDER BY id', args);`, [own.runId, other.runId]);
	assert.equal(rows.length, 2, JSON.stringify(rows));
	const columns = (row) => Object.fromEntries(Object.entries(row).filter(([name]) => !['id', 'ts', 'duration_ms'].includes(name)));
	const [mine, pages] = rows.map(columns);
	assert.deepEqual(mine, pages);
	assert.ok(Math.abs(rows[0].ts - rows[1].ts) < 60_000, JSON.stringify(rows.map((r) => r.ts)));
	assert.equal(rows[0].duration_ms, own.durationMs);
	// The row holds what a row holds, and none of what the send carried.
	assert.equal(mine.source, 'mcp');
	assert.equal(mine.redacted, 1);
	assert.ok(mine.body_snippet.includes('\u{1F600}') && [...mine.body_snippet].length === 2000, mine.body_snippet.slice(0, 200));
	for (const value of [TOKEN, KEY, PASSWORD, SESSION])
		assert.deepEqual(leaks([mine.body_snippet, mine.request_json, mine.url], value), [], `${value}: ${JSON.stringify(mine)}`);
});
