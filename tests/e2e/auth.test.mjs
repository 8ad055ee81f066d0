// Auth providers in the real application, against the oidc-provider peer: a client-credentials
// provider added through the dialog, its endpoints discovered from the issuer, tested for a token;
// and an authorization-code provider signed in through the browser, whose login the test plays.
// Each is then named by a request whose send carries its token to a loopback server.

import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { existsSync, mkdirSync, readFileSync, writeFileSync } from 'node:fs';
import { createServer } from 'node:http';
import { join } from 'node:path';
import { after, before, test } from 'node:test';
import { startDesktop, artifactsDir, appCapabilities, recordingBrowser, startPeer, peerPath } from './support/desktop.mjs';
import { pageSteps } from './support/page.mjs';
import { Session, until } from './support/webdriver.mjs';

const artifacts = artifactsDir('auth');

let desktop;
let session;
let page;
let idp;
let idpPort;
let api;
let openedUrls;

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
	openedUrls = recordingBrowser(desktop);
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

/** Adds a provider of the dialog's default kind, OAuth 2.0, and waits for its editor. */
async function addProvider(folder, name) {
	await page.clickOn('[data-panel="navigator"] button[aria-label="Auth providers"]');
	await until('the empty auth section', async () => (await page.textOf('[data-region="left"]')).includes('No auth providers yet'));
	await page.clickButton('[data-region="left"]', 'Add provider');
	// The prefilled name is selected, so typing replaces it.
	await until('the prefilled name', () => session.execute(`return document.querySelector('[data-dialog="add-auth-provider"] input[aria-label="Provider name"]')?.value === 'New provider';`));
	await page.typeInto('[data-dialog="add-auth-provider"] input[aria-label="Provider name"]', name);
	await page.shot(`${name}-01-add-dialog`);
	await page.clickButton('[data-dialog="add-auth-provider"]', 'Add');
	await until('the provider file', () => existsSync(join(folder, '.morvane', 'auth', `${name}.yaml`)));
	await until('the editor', () => page.visible(field('Client ID')));
}

async function discover() {
	await page.typeInto(field('Issuer'), `http://127.0.0.1:${idpPort}/`);
	await page.clickButton(editor, 'Discover');
	await until('the discovered endpoints', async () => (await page.textOf(`${editor} [data-discovered]`)).includes(`http://127.0.0.1:${idpPort}/token`));
	assert.equal(await session.execute(`return document.querySelector(arguments[0]).value;`, [field('Issuer')]), `http://127.0.0.1:${idpPort}`);
}

async function save(folder, name, marker) {
	await page.clickButton(editor, 'Save');
	await until('the saved file', () => readFileSync(join(folder, '.morvane', 'auth', `${name}.yaml`), 'utf8').includes(marker));
}

/** Sends a new request naming the provider; answers the authorization header the server got. */
async function sendWith(name) {
	await page.clickOn('button[aria-label="New request"]');
	await page.typeInto('input[aria-label="URL"]', `http://127.0.0.1:${api.address().port}/whoami`, { clear: true });
	await page.clickButton('[aria-label="Request sections"]', 'Auth');
	await until('the auth modes', () =>
		session.execute(`const l = [...document.querySelectorAll('[data-region="editor"] label')].find((l) => l.textContent.trim() === 'Auth provider'); l?.querySelector('input')?.click(); return !!l;`)
	);
	await page.choose('[data-region="editor"] select[aria-label="Auth provider"]', name);
	await page.shot(`${name}-send-1-request-auth`);
	await page.clickOn('button[title="Send (Ctrl+Enter)"]');
	const response = '[data-region="bottom"] [data-panel="response"]';
	await until('status 200', async () => (await page.textOf(`${response} [data-status]`)).trim() === '200');
	await page.shot(`${name}-send-2-sent`);
	// The body tab holds its toolbar too; the echoed header is the one string in it.
	const echoed = /"authorization":\s*"([^"]*)"/.exec(await page.textOf(`${response} [data-tab-content="body"]`));
	assert.ok(echoed, 'the server echoed no authorization header');
	return echoed[1];
}

/** The token shows masked as its first and last four characters. */
const maskedAs = (token, masked) => masked === `${token.slice(0, 4)}…${token.slice(-4)}`;

/** Plays the user at the provider's login and consent pages; answers where the browser landed. */
function playUser(url) {
	return new Promise((done, fail) => {
		const child = spawn('node', [peerPath('oidc-signin.mjs'), url], { stdio: ['ignore', 'pipe', 'inherit'] });
		let out = '';
		child.stdout.on('data', (chunk) => (out += chunk));
		child.on('exit', (code) => (code === 0 ? done(out.trim()) : fail(new Error(`the sign-in script ended with ${code}: ${out}`))));
	});
}

test('an OAuth provider is added, discovered, tested and sent with', async () => {
	const folder = join(desktop.scratch, 'oauth');
	mkdirSync(folder, { recursive: true });
	await page.openProject('e2e-auth', 'Signed', folder);
	try {
		await page.inPage(`await e2e.invoke('secret_set', { projectId: 'e2e-auth', key: 'CLIENT_SECRET', value: 'basic-secret', keychain: false });`);
		await addProvider(folder, 'Peer');
		await page.choose(field('Grant'), 'Client credentials');
		// A client-credentials grant opens no browser: the fields of the browser sign-in are not shown.
		const shown = (labels) => session.execute(`return arguments[0].filter((l) => !!document.querySelector('${editor} [aria-label="' + l + '"]'));`, [labels]);
		const browserFields = ['Authorization URL', 'Redirect port', 'Redirect path', 'PKCE', 'Device authorization URL'];
		await until('the browser fields gone', async () => (await shown(browserFields)).length === 0);
		await page.typeInto(field('Client ID'), 'basic-client');
		await discover();
		await page.typeInto(field('Client secret (secret name)'), 'CLIENT_SECRET');
		await page.choose(field('Client authentication'), 'HTTP Basic header');
		await page.shot('Peer-02-editor');
		await save(folder, 'Peer', 'basic-client');
		// The client secret's name is read by the provider without being typed twice.
		assert.match(readFileSync(join(folder, '.morvane', 'auth', 'Peer.yaml'), 'utf8'), /secretRefs:\n- CLIENT_SECRET/);
		await until('the secret listed in the form', async () => (await session.execute(`return document.querySelector(arguments[0]).value;`, [field('Secrets the provider reads (one name per line)')])) === 'CLIENT_SECRET');

		await page.clickButton(editor, 'Test');
		const result = await until('the test result', async () => {
			const text = await page.textOf(`${editor} [data-auth-result]`);
			return text.trim() !== '' && text;
		});
		await page.shot('Peer-03-tested');
		assert.match(result, /Credential obtained/);
		const masked = await page.textOf(`${editor} [data-auth-result] [data-var="token"]`);
		assert.match(masked, /\S/);
		// How the token is sent is no secret; the grants read as words; the providers are listed once.
		assert.equal(await page.textOf(`${editor} [data-auth-result] [data-var="tokenType"]`), 'Bearer');
		assert.deepEqual(await session.execute(`return [...document.querySelectorAll(arguments[0])].map((o) => o.textContent);`, [`${field('Grant')} option`]),
			['Authorization code + PKCE', 'Client credentials', 'Device code', 'Refresh token']);
		assert.equal(await session.execute(`return document.querySelectorAll('${editor} [aria-label="Providers"]').length;`), 0);
		assert.equal((await page.textOf('[data-region="left"] ul[aria-label="Auth providers"]')).includes('Peer'), true);

		const authorization = await sendWith('Peer');
		assert.match(authorization, /^Bearer \S+$/);
		assert.ok(maskedAs(authorization.slice('Bearer '.length), masked), `${authorization} is not the tested ${masked}`);
	} catch (error) {
		await page.shot('failure').catch(() => {});
		throw error;
	}
});

test('a browser sign-in completes at the provider, and sends carry its token', async () => {
	const folder = join(desktop.scratch, 'browser');
	mkdirSync(folder, { recursive: true });
	await page.openProject('e2e-signin', 'Browser', folder);
	try {
		await addProvider(folder, 'Web');
		await page.choose(field('Grant'), 'Authorization code + PKCE');
		await until('the browser sign-in fields', async () =>
			(await session.execute(`return ['Authorization URL', 'Redirect port', 'PKCE'].every((l) => !!document.querySelector('${editor} [aria-label="' + l + '"]'));`)) === true
		);
		await page.typeInto(field('Client ID'), 'public-client');
		await discover();
		await page.typeInto(field('Scopes'), 'openid email');
		await page.choose(field('Client authentication'), 'None (public client)');
		await page.shot('Web-02-editor');
		await save(folder, 'Web', 'public-client');

		const panel = `${editor} [data-panel="sign-in"]`;
		await page.clickButton(panel, 'Sign in with browser');
		await until('the countdown', () => page.visible(`${panel} [aria-label="Time left"]`));
		assert.match(await page.textOf(`${panel} [role="status"]`), /Finish the sign-in in your browser/);
		const opened = await until('the authorization address in the browser', () => openedUrls().at(-1));
		const authorization = new URL(opened);
		assert.equal(authorization.origin, `http://127.0.0.1:${idpPort}`);
		assert.equal(authorization.searchParams.get('client_id'), 'public-client');
		assert.equal(authorization.searchParams.get('code_challenge_method'), 'S256');
		assert.deepEqual(openedUrls.engineSettings(), [], "the browser starts without the app's own web engine settings");
		await page.shot('Web-03-waiting');

		const landed = await playUser(opened);
		assert.match(landed, /^200 /);
		await until('signed in', async () => (await page.textOf(`${panel} [role="status"]`)).startsWith('Signed in'));
		await page.shot('Web-04-signed-in');
		const masked = await page.textOf(`${panel} [data-auth-result] [data-var="token"]`);
		assert.match(masked, /\S/);

		const sent = await sendWith('Web');
		assert.match(sent, /^Bearer \S+$/);
		assert.ok(maskedAs(sent.slice('Bearer '.length), masked), `${sent} is not the signed-in ${masked}`);
	} catch (error) {
		await page.shot('failure').catch(() => {});
		throw error;
	}
});

test('integration providers show their settings as fields, and a save keeps settings no field knows', async () => {
	const folder = join(desktop.scratch, 'integrations');
	const auth = join(folder, '.morvane', 'auth');
	mkdirSync(auth, { recursive: true });
	const files = {
		Keycloak: 'integration: keycloak\nconfig:\n  baseUrl: https://sso.test\n  realm: demo\n  grant: password\n  x-note: kept as written\n',
		Auth0: 'integration: auth0\nconfig:\n  domain: tenant.auth0.test\n  audience: https://api.test\n',
		Supabase: 'integration: supabase\nconfig:\n  projectUrl: https://x.supabase.test\n  anonKey: eyJhbGciOi.anon\n',
		Firebase: 'integration: firebase\nconfig:\n  apiKey: AIzaSyExample\n  serviceAccountRef: GOOGLE_SA\nsecretRefs:\n- GOOGLE_SA\n',
		Clerk: 'integration: clerk\nconfig:\n  frontendApi: https://clerk.app.test\n  template: api\n'
	};
	for (const [name, body] of Object.entries(files)) writeFileSync(join(auth, `${name}.yaml`), `name: ${name}\nkind: integration\n${body}`);
	await page.openProject('e2e-integrations', 'Integrations', folder);
	try {
		await page.clickOn('[data-panel="navigator"] button[aria-label="Auth providers"]');
		await page.clickButton('[data-region="left"] ul[aria-label="Auth providers"]', 'Auth0');
		const valueOf = (selector) => session.execute('return document.querySelector(arguments[0])?.value ?? null;', [selector]);
		for (const name of Object.keys(files)) {
			await until(`${name} in the editor`, async () => {
				await page.clickButton('[data-region="left"] ul[aria-label="Auth providers"]', name);
				return (await valueOf(field('Integration'))) === name.toLowerCase();
			});
			await page.shot(`10-${name.toLowerCase()}`);
		}
		assert.equal(await session.execute('return document.querySelector(arguments[0]).type;', [field('Frontend API URL')]), 'text');
		await page.clickButton('[data-region="left"] ul[aria-label="Auth providers"]', 'Supabase');
		await until('the anon key, masked', async () => (await session.execute('return document.querySelector(arguments[0])?.type;', [field('Anon key')])) === 'password');

		await page.clickButton('[data-region="left"] ul[aria-label="Auth providers"]', 'Keycloak');
		await until('the realm field', async () => (await valueOf(field('Realm'))) === 'demo');
		assert.equal(await valueOf(field('Grant')), 'password');
		assert.equal(await valueOf(`${editor} [data-config-rows] input[aria-label="Setting value"]`), 'kept as written');
		await page.typeInto(field('Realm'), 'other', { clear: true });
		await page.clickButton(editor, 'Save');
		const file = join(auth, 'Keycloak.yaml');
		await until('the saved realm', () => readFileSync(file, 'utf8').includes('realm: other'));
		assert.match(readFileSync(file, 'utf8'), /x-note: kept as written/);
		assert.match(readFileSync(file, 'utf8'), /baseUrl: https:\/\/sso.test/);
	} catch (error) {
		await page.shot('failure').catch(() => {});
		throw error;
	}
});
