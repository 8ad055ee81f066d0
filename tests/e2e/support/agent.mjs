// Steps an agent-driven end-to-end file shares: a project whose API provider is the expanded
// petstore spec pointed at a loopback API, agent access switched on in the window, the MCP SDK's
// client connected with the stored token, and reading its tool results.

import { copyFileSync, mkdirSync, readFileSync, writeFileSync } from 'node:fs';
import { createServer } from 'node:http';
import { createRequire } from 'node:module';
import { dirname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import { until } from './webdriver.mjs';

const root = resolve(dirname(fileURLToPath(import.meta.url)), '../../..');
const require = createRequire(join(root, 'tests/peers/package.json'));
const { Client } = require('@modelcontextprotocol/sdk/client/index.js');
const { StreamableHTTPClientTransport } = require('@modelcontextprotocol/sdk/client/streamableHttp.js');

/** The expanded petstore document of the shared test data, beside the repository. */
export const PETSTORE = join(root, '..', 'shared', 'testdata', 'openapi', 'oai-v3.0-petstore-expanded.yaml');

/**
 * A project folder whose provider "pets" reads a copy of the petstore document with its server
 * set to `base`; `collection` (a list of requests) becomes requests.yaml when given.
 */
export function petstoreProject(folder, base, { collection } = {}) {
	const providers = join(folder, '.morvane', 'providers');
	mkdirSync(providers, { recursive: true });
	copyFileSync(PETSTORE, join(folder, 'petstore.yaml'));
	const spec = readFileSync(join(folder, 'petstore.yaml'), 'utf8').replace(/^servers:\n\s+- url: .*$/m, `servers:\n  - url: ${base}`);
	writeFileSync(join(folder, 'petstore.yaml'), spec);
	writeFileSync(join(providers, 'pets.yaml'), `id: pets\nname: Pets\nurl: petstore.yaml\n`);
	if (collection) writeFileSync(join(folder, 'requests.yaml'), `formatVersion: 2\nname: Requests\nrequests: ${JSON.stringify(collection)}\n`);
	return folder;
}

/**
 * A loopback server that keeps every request it gets, whole, and echoes it back (its Authorization
 * in a header too); `answers` maps "METHOD /path" to a JSON reply of its own, kept out of `seen`.
 * A CONNECT, as a proxy would get, is kept and refused.
 */
export function startEcho({ answers = {} } = {}) {
	const seen = [];
	const server = createServer((req, res) => {
		let body = '';
		req.on('data', (chunk) => (body += chunk));
		req.on('end', () => {
			const own = answers[`${req.method} ${req.url}`];
			const whole = { method: req.method, url: req.url, headers: req.headers, body };
			if (own === undefined) seen.push(whole);
			res.writeHead(200, { 'content-type': 'application/json', 'x-echo-authorization': req.headers.authorization ?? '' });
			res.end(JSON.stringify(own ?? whole));
		});
	});
	server.on('connect', (req, socket) => {
		seen.push({ method: 'CONNECT', url: req.url, headers: req.headers });
		socket.end('HTTP/1.1 403 Forbidden\r\n\r\n');
	});
	return new Promise((done) =>
		server.listen(0, '127.0.0.1', () => {
			const host = `127.0.0.1:${server.address().port}`;
			done({ server, seen, host, base: `http://${host}` });
		})
	);
}

/** Closes echo servers, dropping the connections a client keeps open. */
export function closeEchoes(...echoes) {
	for (const echo of echoes) {
		echo?.server.closeAllConnections();
		echo?.server.close();
	}
}

/** Switches agent access on from the page and connects the SDK's client as `name`. */
export async function connectAgent(page, name = 'e2e-agent') {
	await page.inPage(`e2e.settings.update({ agentAccess: true, agentPort: 0 }); return true;`);
	const status = await until('the server to run', async () => {
		const s = await page.inPage(`return await e2e.invoke('mcp_status');`);
		return s.running ? s : null;
	});
	const token = await until('the stored token', () => page.inPage(`return await e2e.invoke('app_secret_get', { key: 'mcp.token' });`));
	const client = new Client({ name, version: '1.0' });
	const transport = new StreamableHTTPClientTransport(new URL(status.url), { requestInit: { headers: { Authorization: `Bearer ${token}` } } });
	await client.connect(transport);
	return { client, url: status.url, token };
}

export async function disconnectAgent(page, client) {
	await client?.close().catch(() => {});
	await page.inPage(`e2e.settings.update({ agentAccess: false }); return true;`);
	await until('the server to stop', async () => !(await page.inPage(`return await e2e.invoke('mcp_status');`)).running);
}

/** A tool call's value; a tool error fails with its text. */
export async function callOk(client, name, args = {}) {
	const result = await client.callTool({ name, arguments: args });
	if (result.isError) throw new Error(`${name} failed: ${result.content?.[0]?.text}`);
	return result.structuredContent ?? JSON.parse(result.content[0].text);
}

/** A tool call's error text; a call that succeeds fails the step. */
export async function callError(client, name, args = {}) {
	const result = await client.callTool({ name, arguments: args });
	if (!result.isError) throw new Error(`${name} should have failed: ${JSON.stringify(result.structuredContent ?? result.content)}`);
	return result.content[0].text;
}

/** The text of the approval card, or null when none shows. */
export const approvalCard = (session) => session.execute(`return document.querySelector('[data-testid="approval-card"]')?.innerText ?? null;`);

/** Clicks a button of the approval card by its label. */
export const answerCard = (session, label) =>
	until(`the card's “${label}”`, () =>
		session.execute(
			`const b = [...document.querySelectorAll('[data-testid="approval-card"] button')].find((e) => e.textContent.trim() === arguments[0]);
			b?.click(); return !!b;`,
			[label]
		)
	);
