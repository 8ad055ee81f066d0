// Streaming sessions in the real application: a WebSocket request connects to the ws peer's echo
// path, sends a text message, sees it come back, and closes.

import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { mkdirSync } from 'node:fs';
import { join } from 'node:path';
import { after, before, test } from 'node:test';
import { fileURLToPath } from 'node:url';
import { startDesktop, artifactsDir, appCapabilities } from './support/desktop.mjs';
import { pageSteps } from './support/page.mjs';
import { Session, until } from './support/webdriver.mjs';

const artifacts = artifactsDir('sessions');
const peer = fileURLToPath(new URL('../peers/ws-server.mjs', import.meta.url));

let desktop;
let session;
let page;
let echo;
let port;

function startEcho() {
	const child = spawn('node', [peer, '0'], { stdio: ['ignore', 'pipe', 'inherit'] });
	return new Promise((done, fail) => {
		child.stdout.on('data', (chunk) => {
			const found = /(\d+)/.exec(String(chunk));
			if (found) done({ child, port: Number(found[1]) });
		});
		child.on('exit', (code) => fail(new Error(`ws peer ended with ${code}`)));
	});
}

before(async () => {
	mkdirSync(artifacts, { recursive: true });
	({ child: echo, port } = await startEcho());
	desktop = await startDesktop({ logDir: artifacts });
	session = await Session.create(desktop.driverUrl, appCapabilities);
	page = pageSteps(session, artifacts, 'sessions');
	await until('the page to hand its stores over', () => session.execute('return !!window.__MORVANE_E2E__;'));
});

after(async () => {
	await session?.delete().catch(() => {});
	await desktop?.stop();
	echo?.kill();
});

const panel = '[data-testid="session-panel"]';

test('a WebSocket request connects, sees its message echoed, and closes', async () => {
	const folder = join(desktop.scratch, 'sockets');
	mkdirSync(folder, { recursive: true });
	await page.openProject('e2e-sessions', 'Sockets', folder);
	try {
		await page.clickOn('button[aria-label="New request"]');
		await session.execute(`const s = document.querySelector('select[aria-label="Protocol"]'); s.value = 'websocket'; s.dispatchEvent(new Event('change', { bubbles: true }));`);
		await page.visible('[data-testid="ws-fields"]');
		await page.typeInto('input[aria-label="URL"]', `ws://127.0.0.1:${port}/echo`, { clear: true });
		await page.clickButton('[data-testid="ws-fields"]', 'Connect');
		await until('the session to open', async () => (await page.textOf('[data-testid="session-state"]')) === 'Open');
		await page.typeInto(`${panel} textarea[aria-label="Message to send"]`, 'hello over the socket');
		await page.clickButton(panel, 'Send message');
		await until('the echo', async () => (await page.textOf(`${panel} [aria-label="Session log"]`)).includes('← hello over the socket'));
		await page.shot('01-echo');
		assert.match(await page.textOf(`${panel} [aria-label="Session log"]`), /→ hello over the socket/);
		await page.clickButton(panel, 'Close');
		await until('the session to close', async () => (await page.textOf('[data-testid="session-state"]')) === 'Closed');
	} catch (error) {
		await page.shot('failure').catch(() => {});
		throw error;
	}
});
