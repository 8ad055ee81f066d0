// Agent access in the real window: switched on from the page's settings, the MCP SDK's client
// connects with the stored token, lists the tools and starts and ends a session in the open
// project, which the page answers through its intake.

import assert from 'node:assert/strict';
import { mkdirSync } from 'node:fs';
import { createRequire } from 'node:module';
import { join, resolve, dirname } from 'node:path';
import { after, before, test } from 'node:test';
import { fileURLToPath } from 'node:url';
import { artifactsDir, startApp } from './support/desktop.mjs';
import { pageSteps } from './support/page.mjs';
import { until } from './support/webdriver.mjs';

const root = resolve(dirname(fileURLToPath(import.meta.url)), '../..');
const require = createRequire(join(root, 'tests/peers/package.json'));
const { Client } = require('@modelcontextprotocol/sdk/client/index.js');
const { StreamableHTTPClientTransport } = require('@modelcontextprotocol/sdk/client/streamableHttp.js');

const artifacts = artifactsDir('agent-access');
let app;
let page;

before(async () => {
	mkdirSync(artifacts, { recursive: true });
	app = await startApp(artifacts);
	page = pageSteps(app.session, artifacts, 'agent');
	await until('the page hooks', () => app.session.execute('return !!window.__MORVANE_E2E__?.settings;'));
});

after(() => app?.stop());

test('an agent connects once access is on, and starts and ends a session', async () => {
	const folder = join(app.desktop.scratch, 'agent-project');
	mkdirSync(folder, { recursive: true });
	await page.openProject('e2e-agent', 'Agent project', folder);
	await page.inPage(`e2e.settings.update({ agentAccess: true, agentPort: 0 }); return true;`);
	const status = await until('the server to run', async () => {
		const s = await page.inPage(`return await e2e.invoke('mcp_status');`);
		return s.running ? s : null;
	});
	const token = await until('the stored token', () => page.inPage(`return await e2e.invoke('app_secret_get', { key: 'mcp.token' });`));
	assert.match(token, /^[A-Za-z0-9_-]{43}$/);

	const client = new Client({ name: 'e2e-agent', version: '1.0' });
	const transport = new StreamableHTTPClientTransport(new URL(status.url), { requestInit: { headers: { Authorization: `Bearer ${token}` } } });
	await client.connect(transport);
	try {
		assert.equal((await client.listTools()).tools.length, 40);
		const started = await client.callTool({ name: 'start_session', arguments: { title: 'Check the e2e project', goal: 'prove the road' } });
		assert.equal(started.isError, false, JSON.stringify(started));
		const sessionId = started.structuredContent.sessionId;
		assert.match(sessionId, /^s_[a-z2-9]{10}$/);
		const ended = await client.callTool({ name: 'end_session', arguments: { sessionId, summary: 'done' } });
		assert.equal(ended.isError, false, JSON.stringify(ended));
		const clients = await until('the client in the status', async () => {
			const s = await page.inPage(`return await e2e.invoke('mcp_status');`);
			return s.clients.includes('e2e-agent') ? s.clients : null;
		});
		assert.ok(clients.includes('e2e-agent'));
		await page.shot('agent-connected');
	} finally {
		await client.close();
	}
	await page.inPage(`e2e.settings.update({ agentAccess: false }); return true;`);
	await until('the server to stop', async () => !(await page.inPage(`return await e2e.invoke('mcp_status');`)).running);
});
