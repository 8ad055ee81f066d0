// Adding providers of every kind from the one Add dialog in the real window, against peers on
// loopback: a GraphQL endpoint and an MCP server pasted as if they were documents are asked what
// they serve and offered as such; a gRPC reflection server and a .proto file with its server are
// chosen by kind. Each lists its operations and is written with its kind; a document read from a
// file names its tab by the document's title. One click on Add provider adds a document typed in,
// and a kind the user chose sends no question of another kind to the address.

import assert from 'node:assert/strict';
import { copyFileSync, mkdirSync, readdirSync, readFileSync, writeFileSync } from 'node:fs';
import { createServer } from 'node:http';
import { join } from 'node:path';
import { after, before, test } from 'node:test';
import { fileURLToPath } from 'node:url';
import { startPeer } from './support/desktop.mjs';
import { ELEMENT, until } from './support/webdriver.mjs';
import { openAppWindow } from './support/window.mjs';

const itemsProto = fileURLToPath(new URL('../../engine/tests/data/grpc/items.proto', import.meta.url));

let app;
let page;
let folder;
const peers = {};
// A document server that notes every request it is sent, as METHOD path.
const recorder = { seen: [], server: null, port: 0 };

before(async () => {
	for (const [name, script] of [['graphql', 'graphql-server.mjs'], ['mcp', 'mcp-server.mjs'], ['grpc', 'grpc-server.mjs']]) peers[name] = await startPeer(script);
	recorder.server = createServer((req, res) => {
		recorder.seen.push(`${req.method} ${req.url}`);
		req.resume();
		if (req.method !== 'GET') return res.writeHead(405).end();
		const title = req.url.split('/')[1];
		res.writeHead(200, { 'content-type': 'application/json' }).end(
			JSON.stringify({ openapi: '3.0.3', info: { title, version: '1' }, paths: { '/books': { get: { responses: { 200: { description: 'ok' } } } } } })
		);
	});
	await new Promise((resolve) => recorder.server.listen(0, '127.0.0.1', resolve));
	recorder.port = recorder.server.address().port;
	app = await openAppWindow('provider-kinds', 'kinds');
	page = app.page;
	folder = join(app.desktop.scratch, 'kinds');
	mkdirSync(folder, { recursive: true });
	await page.openProject('e2e-kinds', 'Kinds', folder);
	await page.inPage('e2e.settings.update({ warnUnresolvedVars: false });');
	await page.clickOn('button[aria-label="API providers"]');
});

after(async () => {
	await app?.close();
	for (const peer of Object.values(peers)) peer.child.kill();
	recorder.server?.close();
});

const dialog = '[data-testid="add-provider"]';
const navigatorText = () => page.textOf('[data-panel="navigator"]');
const providerFiles = () =>
	readdirSync(join(folder, '.morvane', 'providers')).map((name) => readFileSync(join(folder, '.morvane', 'providers', name), 'utf8'));
const fileOf = (url) => until(`the provider file of ${url}`, () => providerFiles().find((text) => text.includes(`url: ${url}`)) ?? null);

async function openDialog() {
	await page.clickOn('[data-panel="navigator"] button[aria-label="Add OpenAPI URL…"]');
	await page.visible(dialog);
}

async function pasteAsDocument(url, kind, shot) {
	await openDialog();
	await page.typeInto('#add-provider-location', url);
	await page.clickButton(dialog, 'Add provider');
	// The address is asked what it serves; the dialog stays open, switched to that kind.
	await page.visible(`${dialog} [data-detected="${kind}"]`);
	assert.equal(await app.session.execute(`return document.querySelector('${dialog} select[aria-label="Provider kind"]').value;`), kind);
	assert.equal(await app.session.execute(`return document.querySelector('#add-provider-location').value;`), url);
	await page.shot(shot);
	await page.clickButton(dialog, 'Add provider');
	await until('the dialog to close', async () => !(await app.session.execute(`return !!document.querySelector('${dialog}');`)));
}

async function addByKind(kind, fill) {
	await openDialog();
	await page.choose(`${dialog} select[aria-label="Provider kind"]`, kind);
	await fill();
	await page.clickButton(dialog, 'Add provider');
	await until('the dialog to close', async () => !(await app.session.execute(`return !!document.querySelector('${dialog}');`)));
}

test('a pasted GraphQL endpoint is offered as GraphQL and lists its operations', async () => {
	await page.withFailureShot(async () => {
		const url = `http://127.0.0.1:${peers.graphql.port}/graphql`;
		await pasteAsDocument(url, 'graphql', '01-graphql-offered');
		await until('the GraphQL operations', async () => /greet/i.test(await navigatorText()));
		assert.match(await fileOf(url), /kind: graphql/);
		await page.shot('02-graphql-added');
	});
});

test('a pasted MCP server is offered as MCP and lists its tools', async () => {
	await page.withFailureShot(async () => {
		const url = `http://127.0.0.1:${peers.mcp.port}/mcp`;
		await pasteAsDocument(url, 'mcp', '03-mcp-offered');
		await until('the MCP tools', async () => /Explode/.test(await navigatorText()));
		assert.match(await fileOf(url), /kind: mcp/);
		await page.shot('04-mcp-added');
	});
});

test('a gRPC reflection server and a .proto file with its server are added by kind', async () => {
	await page.withFailureShot(async () => {
		const server = `127.0.0.1:${peers.grpc.port}`;
		await addByKind('gRPC reflection', () => page.typeInto('#add-provider-location', server));
		await until('the reflected methods', async () => /Watch/.test(await navigatorText()));
		assert.match(await fileOf(server), /kind: grpcReflection/);
		await page.shot('05-reflection-added');

		// Typed by hand, so it lies inside the project: only a picked file is read from outside.
		const inside = join(folder, 'items.proto');
		copyFileSync(itemsProto, inside);
		await addByKind('gRPC .proto file', async () => {
			await page.typeInto('#add-provider-location', inside);
			// The server is what the file's calls go to; without it nothing is added.
			assert.equal(await app.session.execute(`return [...document.querySelectorAll('${dialog} button')].find((b) => b.textContent.trim() === 'Add provider').disabled;`), true);
			await page.typeInto('#add-provider-target', server);
		});
		const proto = await fileOf(inside);
		assert.match(proto, /kind: grpc\n/);
		assert.match(proto, new RegExp(`target: ${server.replace(/\./g, '\\.')}`));
		assert.match(proto, /name: items\.proto/);
		await page.shot('06-proto-added');
	});
});

test("a document added from a file names its tab by the document's title", async () => {
	await page.withFailureShot(async () => {
		const file = join(folder, 'shop-spec.json');
		writeFileSync(file, JSON.stringify({ openapi: '3.0.3', info: { title: 'Shop API', version: '1' }, paths: { '/items': { get: { summary: 'List items', responses: { 200: { description: 'ok' } } } } } }));
		await openDialog();
		await page.clickButton(dialog, 'File');
		await page.typeInto('#add-provider-location', file);
		await page.clickButton(dialog, 'Add provider');
		await until('the title as the provider name', async () => /Shop API/.test(await navigatorText()));
		await until('the tab titled by the document', async () => (await page.textOf('[data-region="tab-strip"] [role="tab"][aria-selected="true"]')).includes('Shop API'));
		assert.doesNotMatch(await page.textOf('[data-region="tab-strip"] [role="tab"][aria-selected="true"]'), /shop-spec\.json/);
		await page.shot('07-file-titled');
	});
});

test('one click on Add provider adds a typed document, and a chosen kind asks the address nothing else', async () => {
	const { session } = app;
	// A real click: the field loses the focus to the button on the way, as under a user's mouse.
	const clickAdd = async () => {
		const button = await session.execute(`return [...document.querySelectorAll('${dialog} button')].find((b) => b.textContent.trim() === 'Add provider');`);
		await session.click(button[ELEMENT]);
	};
	await page.withFailureShot(async () => {
		for (const [title, chosen] of [['Asked', false], ['Chosen', true]]) {
			recorder.seen = [];
			const url = `http://127.0.0.1:${recorder.port}/${title}/openapi.json`;
			await openDialog();
			if (chosen) await page.choose(`${dialog} select[aria-label="Provider kind"]`, 'OpenAPI / Swagger');
			await page.typeInto('#add-provider-location', url);
			await clickAdd();
			await until(`the dialog closed by one click (${title})`, async () => !(await session.execute(`return !!document.querySelector('${dialog}');`)));
			await until(`the document's endpoint (${title})`, async () => (await navigatorText()).includes(title));
			await fileOf(url);
			// Left to the dialog, the address was asked what it serves while the click waited.
			if (chosen) assert.deepEqual([...new Set(recorder.seen)], [`GET /${title}/openapi.json`]);
			else assert.ok(recorder.seen.some((r) => r.startsWith('POST ')), recorder.seen.join(', '));
		}
		await page.shot('06-one-click');
	});
});
