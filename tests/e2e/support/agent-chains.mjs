// Setup the agent chain and published-tool tests share: a loopback pet API, a project whose
// provider is the pet store spec pointed at it, and the MCP SDK's client connected to the app.

import { mkdirSync, readFileSync, writeFileSync } from 'node:fs';
import { createServer } from 'node:http';
import { createRequire } from 'node:module';
import { dirname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import { until } from './webdriver.mjs';

const root = resolve(dirname(fileURLToPath(import.meta.url)), '../../..');
const require = createRequire(join(root, 'tests/peers/package.json'));
const { Client } = require('@modelcontextprotocol/sdk/client/index.js');
const { StreamableHTTPClientTransport } = require('@modelcontextprotocol/sdk/client/streamableHttp.js');

export const PETSTORE = join(root, '..', 'shared', 'testdata', 'openapi', 'oai-v3.0-petstore-expanded.yaml');

/** A pet API that answers JSON and keeps the Authorization header of every request it got. */
export function startPetApi() {
	const seen = [];
	const server = createServer((req, res) => {
		seen.push({ method: req.method, url: req.url, authorization: req.headers.authorization ?? null });
		const path = new URL(req.url, 'http://x').pathname;
		const json = (status, value) => {
			res.writeHead(status, { 'content-type': 'application/json' });
			res.end(JSON.stringify(value));
		};
		if (path === '/v2/pets' && req.method === 'POST') return json(200, { id: 3, name: 'New' });
		if (path === '/v2/pets') return json(200, [{ id: 1, name: 'Rex', tag: 'dog' }, { id: 2, name: 'Tom', tag: 'cat' }]);
		if (path === '/v2/pets/3' && req.method === 'DELETE') return json(200, { deleted: 3 });
		if (path === '/v2/session') return json(200, { token: 'tok-9f8e7d6c5b4a', user: { name: 'Rex' } });
		return json(404, { error: 'no such path' });
	});
	return new Promise((done) => server.listen(0, '127.0.0.1', () => done({ server, seen, base: `http://127.0.0.1:${server.address().port}/v2` })));
}

/** Files of a project: the spec copied in with its server on the loopback API, and its provider file. */
export function writePetProject(folder, base, { auth = '' } = {}) {
	const dir = join(folder, '.morvane');
	mkdirSync(join(dir, 'providers'), { recursive: true });
	mkdirSync(join(dir, 'auth'), { recursive: true });
	writeFileSync(join(folder, 'petstore.yaml'), readFileSync(PETSTORE, 'utf8').replace('https://petstore.swagger.io/v2', base));
	writeFileSync(join(dir, 'providers', 'pets.yaml'), `id: pets\nname: Pets\nurl: petstore.yaml\n${auth}`);
}

/** Switches agent access on in the page and connects an SDK client with the stored token. */
export async function connectAgent(page, { mode = 'auto', name = 'e2e-agent' } = {}) {
	await page.inPage(`e2e.settings.update({ agentAccess: true, agentPort: 0, agentApprovalMode: args[0] }); return true;`, [mode]);
	const status = await until('the server to run', async () => {
		const s = await page.inPage(`return await e2e.invoke('mcp_status');`);
		return s.running ? s : null;
	});
	const token = await until('the stored token', () => page.inPage(`return await e2e.invoke('app_secret_get', { key: 'mcp.token' });`));
	const client = new Client({ name, version: '1.0' });
	await client.connect(new StreamableHTTPClientTransport(new URL(status.url), { requestInit: { headers: { Authorization: `Bearer ${token}` } } }));
	return client;
}

/** Calls a tool; answers its structured result, or its error text as `{ error }`. */
export async function callTool(client, name, args = {}) {
	const answer = await client.callTool({ name, arguments: args });
	if (answer.isError) return { error: answer.content?.map((c) => c.text).join('\n') ?? '' };
	return answer.structuredContent ?? JSON.parse(answer.content[0].text);
}
