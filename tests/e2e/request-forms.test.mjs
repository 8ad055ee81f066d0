// The request form as a new user meets it in the real window: Ctrl+N puts the focus in the new
// request's URL and the palette gives the focus back when it closes; each protocol shows the
// sections it uses and an address of its own shape; and a streaming gRPC method typed by hand and
// sent is offered its stream, whose session replaces the unary reply shown before it.

import assert from 'node:assert/strict';
import { mkdirSync } from 'node:fs';
import { join } from 'node:path';
import { after, before, test } from 'node:test';
import { startPeer } from './support/desktop.mjs';
import { until } from './support/webdriver.mjs';
import { openAppWindow } from './support/window.mjs';

let app;
let page;
let grpcPeer;
let grpcPort;

before(async () => {
	({ child: grpcPeer, port: grpcPort } = await startPeer('grpc-server.mjs'));
	app = await openAppWindow('request-forms', 'forms');
	page = app.page;
	const folder = join(app.desktop.scratch, 'forms');
	mkdirSync(folder, { recursive: true });
	await page.openProject('e2e-forms', 'Forms', folder);
});

after(async () => {
	await app?.close();
	grpcPeer?.kill();
});

const KEY = { ctrl: '\uE009', escape: '\uE00C' };
async function press(...keys) {
	const down = keys.map((k) => ({ type: 'keyDown', value: KEY[k] ?? k }));
	const up = [...down].reverse().map((a) => ({ ...a, type: 'keyUp' }));
	await app.session.command('POST', '/actions', { actions: [{ type: 'key', id: 'keyboard', actions: [...down, ...up] }] });
}
const focused = () => app.session.execute(`const a = document.activeElement; return a ? a.getAttribute('aria-label') ?? a.tagName : null;`);
const setProtocol = (value) =>
	app.session.execute(`const s = document.querySelector('select[aria-label="Protocol"]'); s.value = arguments[0]; s.dispatchEvent(new Event('change', { bubbles: true })); return true;`, [value]);
const sectionNames = () => app.session.execute(`return [...document.querySelectorAll('[aria-label="Request sections"] [role="tab"]')].map((b) => b.textContent.trim().split(' ')[0]);`);
const urlPlaceholder = () => app.session.execute(`return document.querySelector('input[aria-label="URL"]').placeholder;`);

test('Ctrl+N focuses the new URL, and the palette gives the focus back on closing', async () => {
	await page.withFailureShot(async () => {
		await app.session.execute('document.activeElement?.blur(); return true;');
		await press('ctrl', 'n');
		await until('the URL field to have the focus', async () => (await focused()) === 'URL');
		await press('h');
		assert.equal(await app.session.execute(`return document.querySelector('input[aria-label="URL"]').value;`), 'h');

		await press('ctrl', 'k');
		await page.visible('[data-command-input]');
		await until('the palette to take the focus', async () => (await focused()) !== 'URL');
		await press('escape');
		await until('the focus back in the URL', async () => (await focused()) === 'URL');
		await page.shot('01-focus');
	});
});

test('each protocol shows the sections it uses and an address of its own shape', async () => {
	await page.withFailureShot(async () => {
		await page.clickOn('button[aria-label="New request"]');
		const seen = {};
		for (const protocol of ['http', 'graphql', 'mcp', 'grpc', 'websocket']) {
			await setProtocol(protocol);
			await until(`the ${protocol} form`, async () => (protocol === 'http' ? true : (await sectionNames()).length < 7));
			seen[protocol] = { sections: await sectionNames(), placeholder: await urlPlaceholder() };
			if (protocol === 'graphql') await page.shot('02-graphql-form');
		}
		assert.deepEqual(seen.http.sections, ['Params', 'Headers', 'Body', 'Auth', 'Scripts', 'Tests', 'Settings']);
		for (const protocol of ['graphql', 'mcp']) assert.deepEqual(seen[protocol].sections, ['Params', 'Headers', 'Auth', 'Scripts', 'Tests', 'Settings'], protocol);
		for (const protocol of ['grpc', 'websocket']) assert.deepEqual(seen[protocol].sections, ['Headers', 'Auth', 'Scripts', 'Tests', 'Settings'], protocol);
		assert.equal(seen.grpc.placeholder, 'localhost:50051');
		assert.doesNotMatch(seen.graphql.placeholder, /users/);

		// A variable the environment leaves open is named for what it is, wherever the URL holds it.
		await setProtocol('http');
		await page.typeInto('input[aria-label="URL"]', 'http://127.0.0.1:9/items?q={{missing}}', { clear: true });
		await page.clickButton('[aria-label="Request sections"]', 'Params');
		await page.visible('input[aria-label="Variable missing"]');
		const params = await page.textOf('[data-region="editor"]');
		assert.match(params, /Unset variables/);
		assert.doesNotMatch(params, /Path Vars/);
		await page.shot('03-unset-variable');
	});
});

test('a streaming gRPC method typed by hand is offered its stream, which replaces the unary reply', async () => {
	await page.withFailureShot(async () => {
		await page.clickOn('button[aria-label="New request"]');
		await setProtocol('grpc');
		await page.visible('[data-testid="grpc-fields"]');
		await page.typeInto('input[aria-label="URL"]', `127.0.0.1:${grpcPort}`, { clear: true });
		await page.choose('[data-testid="grpc-fields"] select', 'Server reflection');
		await page.typeInto('[data-testid="grpc-fields"] input[aria-label="Service"]', 'morvane.test.Items');
		await page.typeInto('[data-testid="grpc-fields"] input[aria-label="Method"]', 'Echo');
		await page.clickOn('button[title="Send (Ctrl+Enter)"]');
		const response = '[data-region="bottom"] [data-panel="response"]';
		const status = () => page.textOf(`${response} [data-status]`);
		// A call's own status, not the transport's.
		await until('the unary reply', async () => (await status()).trim() === '0 OK');

		// Watch streams from the server: a send names the form's action, not a command.
		await until('a Method field to retype', async () => {
			const select = await app.session.execute(`return !!document.querySelector('[data-testid="grpc-fields"] select[aria-label="Method"]');`);
			if (select) return page.choose('[data-testid="grpc-fields"] select[aria-label="Method"]', 'Watch');
			await page.typeInto('[data-testid="grpc-fields"] input[aria-label="Method"]', 'Watch', { clear: true });
			return true;
		});
		await page.clickOn('button[title="Send (Ctrl+Enter)"]');
		await until('the streaming notice', async () => (await page.textOf(response)).includes('This method streams: open a stream for it with Open stream'));
		assert.doesNotMatch(await page.textOf(response), /open_stream/);
		await until('Open stream offered', async () => (await page.textOf('[data-testid="grpc-fields"]')).includes('Open stream'));
		await page.shot('04-streaming-offered');

		await page.clickButton('[data-testid="grpc-fields"]', 'Open stream');
		await until('the stream to open or end', async () => ['Open', 'Closed'].includes(await page.textOf('[data-testid="session-state"]')));
		await until('the earlier answer gone', async () => !(await page.textOf(response)).includes('This method streams') && (await status()) === '');
		await page.shot('05-stream-opened');
	});
});
