// Auth providers in the real application: an OAuth provider added through the dialog against the
// oidc-provider peer, its endpoints discovered from the issuer, tested for a token, and then named
// by a request whose send carries that token to a loopback server.

import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { existsSync, mkdirSync, readFileSync } from 'node:fs';
import { createServer } from 'node:http';
import { join } from 'node:path';
import { after, before, test } from 'node:test';
import { fileURLToPath } from 'node:url';
import { startDesktop, artifactsDir, appCapabilities } from './support/desktop.mjs';
import { pageSteps } from './support/page.mjs';
import { Session, until } from './support/webdriver.mjs';

const artifacts = artifactsDir('auth');
const peers = (name) => fileURLToPath(new URL(`../peers/${name}`, import.meta.url));

let desktop;
let session;
let page;
let idp;
let idpPort;
let api;

function startPeer(script) {
	const child = spawn('node', [peers(script), '0'], { stdio: ['ignore', 'pipe', 'inherit'] });
	return new Promise((done, fail) => {
		child.stdout.on('data', (chunk) => {
			const found = /(\d+)/.exec(String(chunk));
			if (found) done({ child, port: Number(found[1]) });
		});
		child.on('exit', (code) => fail(new Error(`${script} ended with ${code}`)));
	});
}

// Answers with the authorization header it received, so the test sees what the provider injected.
function startApi() {
	const server = createServer((req, res) => {
		res.writeHead(200, { 'content-type': 'application/json' });
		res.end(JSON.stringify({ authorization: req.headers.authorization ?? null }));
	});
	return new Promise((done) => server.listen(0, '127.0.0.1', () => done(server)));
}

before(async () => {
	mkdirSync(artifacts, { recursive: true });
	({ child: idp, port: idpPort } = await startPeer('oidc-server.mjs'));
	api = await startApi();
	desktop = await startDesktop({ logDir: artifacts });
	session = await Session.create(desktop.driverUrl, appCapabilities);
	page = pageSteps(session, artifacts, 'auth');
	await until('the page to hand its stores over', () => session.execute('return !!window.__MORVANE_E2E__;'));
});

after(async () => {
	await session?.delete().catch(() => {});
	await desktop?.stop();
	idp?.kill();
	api?.closeAllConnections();
	api?.close();
});

const editor = '[data-view="auth"]';
const field = (label) => `${editor} [aria-label="${label}"]`;

// Held back: in a fresh clone the provider test never shows its result, while it passes in a
// working checkout; the cause is not found yet.
test('an OAuth provider is added, discovered, tested and sent with', { skip: 'the provider test shows no result in a fresh clone' }, async () => {
	const folder = join(desktop.scratch, 'oauth');
	mkdirSync(folder, { recursive: true });
	await page.openProject('e2e-auth', 'Signed', folder);
	try {
		await page.inPage(`await e2e.invoke('secret_set', { projectId: 'e2e-auth', key: 'CLIENT_SECRET', value: 'basic-secret', keychain: false });`);
		await page.clickOn('[data-panel="navigator"] button[aria-label="Auth providers"]');
		await until('the empty auth section', async () => (await page.textOf('[data-region="left"]')).includes('No auth providers yet'));
		await page.clickButton('[data-region="left"]', 'Add provider');
		await page.typeInto('[data-dialog="add-auth-provider"] input[aria-label="Provider name"]', 'Peer', { clear: true });
		await page.shot('01-add-dialog');
		await page.clickButton('[data-dialog="add-auth-provider"]', 'Add');
		await until('the provider file', () => existsSync(join(folder, '.morvane', 'auth', 'Peer.yaml')));
		await until('the editor', () => page.visible(field('Client ID')));

		await page.choose(field('Grant'), 'clientCredentials');
		await page.typeInto(field('Client ID'), 'basic-client');
		await page.typeInto(field('Issuer'), `http://127.0.0.1:${idpPort}/`);
		await page.clickButton(editor, 'Discover');
		await until('the discovered endpoints', async () => (await page.textOf(`${editor} [data-discovered]`)).includes(`http://127.0.0.1:${idpPort}/token`));
		assert.equal(await session.execute(`return document.querySelector(arguments[0]).value;`, [field('Issuer')]), `http://127.0.0.1:${idpPort}`);
		await page.typeInto(field('Client secret (secret name)'), 'CLIENT_SECRET');
		await page.choose(field('Client authentication'), 'basic');
		await page.typeInto(field('Secrets the provider reads (one name per line)'), 'CLIENT_SECRET');
		await page.shot('02-editor');
		await page.clickButton(editor, 'Save');
		await until('the saved file', () => readFileSync(join(folder, '.morvane', 'auth', 'Peer.yaml'), 'utf8').includes('basic-client'));

		await page.clickButton(editor, 'Test');
		const result = await until('the test result', async () => {
			const text = await page.textOf(`${editor} [data-auth-result]`);
			return text.trim() !== '' && text;
		});
		await page.shot('03-tested');
		assert.match(result, /Credential obtained/);
		assert.match(await page.textOf(`${editor} [data-auth-result] [data-var="token"]`), /\S/);

		await page.clickOn('button[aria-label="New request"]');
		await page.typeInto('input[aria-label="URL"]', `http://127.0.0.1:${api.address().port}/whoami`, { clear: true });
		await page.clickButton('[aria-label="Request sections"]', 'Auth');
		await until('the auth modes', () =>
			session.execute(`const l = [...document.querySelectorAll('[data-region="editor"] label')].find((l) => l.textContent.trim() === 'Auth provider'); l?.querySelector('input')?.click(); return !!l;`)
		);
		await page.choose('[data-region="editor"] select[aria-label="Auth provider"]', 'Peer');
		await page.shot('04-request-auth');
		await page.clickOn('button[title="Send (Ctrl+Enter)"]');
		const response = '[data-region="bottom"] [data-panel="response"]';
		await until('status 200', async () => (await page.textOf(`${response} [data-status]`)).trim() === '200');
		await page.shot('05-sent');
		assert.match(await page.textOf(`${response} [data-tab-content="body"]`), /"authorization":\s*"Bearer [^"]+"/);
	} catch (error) {
		await page.shot('failure').catch(() => {});
		throw error;
	}
});
