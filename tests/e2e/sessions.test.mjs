// Streaming sessions in the real application: a WebSocket request connects to the ws peer's echo
// path, sends a text message, sees it come back, and closes; a gRPC request picks its service and
// method from a described .proto or from server reflection and holds a bidirectional stream with
// the gRPC peer; saved requests reopened after a reload: a WebSocket one without headers
// connects, and a client stream sends its saved messages and is half-closed at once, so the
// server answers them; Ctrl+Enter opens the session of a WebSocket and of a streaming method,
// then sends the message being written; on a server-streaming method the keys and the Send
// button open its stream again.

import assert from 'node:assert/strict';
import { copyFileSync, mkdirSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { after, before, test } from 'node:test';
import { fileURLToPath } from 'node:url';
import { startDesktop, artifactsDir, appCapabilities, startPeer } from './support/desktop.mjs';
import { KEYS, pageSteps } from './support/page.mjs';
import { Session, until } from './support/webdriver.mjs';

const artifacts = artifactsDir('sessions');
const itemsProto = fileURLToPath(new URL('../../engine/tests/data/grpc/items.proto', import.meta.url));

let desktop;
let session;
let page;
let echo;
let port;
let grpcPeer;
let grpcPort;

before(async () => {
	mkdirSync(artifacts, { recursive: true });
	({ child: echo, port } = await startPeer('ws-server.mjs'));
	({ child: grpcPeer, port: grpcPort } = await startPeer('grpc-server.mjs'));
	desktop = await startDesktop({ logDir: artifacts });
	session = await Session.create(desktop.driverUrl, appCapabilities);
	page = pageSteps(session, artifacts, 'sessions');
	await until('the page to hand its stores over', () => session.execute('return !!window.__MORVANE_E2E__;'));
});

after(async () => {
	await session?.delete().catch(() => {});
	await desktop?.stop();
	echo?.kill();
	grpcPeer?.kill();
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

// The form lists the services of either source, and a streaming method opens a session.
const grpcSources = [
	{
		name: 'its .proto',
		folder: 'streams',
		project: 'e2e-streams',
		title: 'Streams',
		shot: '02-grpc-stream',
		// Typed by hand, so it must lie inside the project: only a picked file may come from outside.
		describe: (folder) => page.choose('[data-testid="grpc-fields"] input[aria-label="Proto file"]', join(folder, 'items.proto'))
	},
	{
		name: 'server reflection',
		folder: 'reflected-streams',
		project: 'e2e-reflected',
		title: 'Reflected',
		shot: '03-grpc-reflected-stream',
		describe: async () => {
			await page.choose('[data-testid="grpc-fields"] select', 'Server reflection');
			await page.clickButton('[data-testid="grpc-fields"]', 'List services');
		}
	}
];

/** Presses the keys in turn: \uE009 is Control, \uE003 Backspace. */
const typeKeys = (...keys) =>
	session.command('POST', '/actions', {
		actions: [{ type: 'key', id: 'keyboard', actions: [...keys.join('')].flatMap((value) => [{ type: 'keyDown', value }, { type: 'keyUp', value }]) }]
	});
async function clearMessage() {
	await session.click(await page.visible('[data-editor="grpc-message"] .monaco-editor .view-lines'));
	await session.command('POST', '/actions', {
		actions: [{ type: 'key', id: 'keyboard', actions: [{ type: 'keyDown', value: '\uE009' }, { type: 'keyDown', value: 'a' }, { type: 'keyUp', value: 'a' }, { type: 'keyUp', value: '\uE009' }] }]
	});
	await typeKeys('\uE003');
	await until('the message empty', async () => (await page.editorText('[data-editor="grpc-message"]')).trim() === '');
}

for (const source of grpcSources) {
	test(`a gRPC request described from ${source.name} holds a bidirectional stream`, async () => {
		const folder = join(desktop.scratch, source.folder);
		mkdirSync(folder, { recursive: true });
		copyFileSync(itemsProto, join(folder, 'items.proto'));
		await page.openProject(source.project, source.title, folder);
		try {
			await page.clickOn('button[aria-label="New request"]');
			await page.choose('select[aria-label="Protocol"]', 'GRPC');
			await page.visible('[data-testid="grpc-fields"]');
			await page.typeInto('input[aria-label="URL"]', `127.0.0.1:${grpcPort}`, { clear: true });
			await source.describe(folder);
			await page.choose('[data-testid="grpc-fields"] select[aria-label="Service"]', 'Items');
			await page.choose('[data-testid="grpc-fields"] select[aria-label="Method"]', 'Chat');
			await until('the message from the method template', async () => (await page.editorText('[data-editor="grpc-message"]')).trim() === '{}');
			// Cleared, the message stays empty: what is typed next is the message, not text before a template.
			await clearMessage();
			await typeKeys('x');
			await until('the typed text alone', async () => (await page.editorText('[data-editor="grpc-message"]')).trim() === 'x');
			await clearMessage();
			await typeKeys('{}');
			await page.clickButton('[data-testid="grpc-fields"]', 'Open stream');
			await until('the stream to open', async () => (await page.textOf('[data-testid="session-state"]')) === 'Open');
			await page.typeInto(`${panel} textarea[aria-label="Message to send"]`, '{"text":"second"}');
			await page.clickButton(panel, 'Send message');
			// The form's message is not sent to a method the client streams: the only reply is to the box's.
			const log = await until('the reply to the sent message', async () => {
				const text = await page.textOf(`${panel} [aria-label="Session log"]`);
				return text.includes('"text": "second"') && text;
			});
			assert.equal(log.split('←').length - 1, 1);
			await page.clickButton(panel, 'Close send');
			await until('the server to end the call', async () => (await page.textOf('[data-testid="session-state"]')) === 'Closed');
			await page.shot(source.shot);
		} catch (error) {
			await page.shot('failure').catch(() => {});
			throw error;
		}
	});
}

/** A project folder holding items.proto and the collection `name` of `requests`, given as YAML lines. */
function streamsFolder(dir, name, requests) {
	const folder = join(desktop.scratch, dir);
	mkdirSync(folder, { recursive: true });
	copyFileSync(itemsProto, join(folder, 'items.proto'));
	writeFileSync(join(folder, `${name.toLowerCase()}.yaml`), ['formatVersion: 2', `name: ${name}`, 'requests:', ...requests, ''].join('\n'));
	return folder;
}

/** The YAML lines of a saved request calling `method` of items.proto's Items service. */
const grpcRequest = (name, method, message) => [
	`  - name: ${name}`,
	'    protocol: grpc',
	'    method: POST',
	`    url: 127.0.0.1:${grpcPort}`,
	'    grpc:',
	'      descriptorSource: proto',
	'      protoPath: items.proto',
	'      service: morvane.test.Items',
	`      method: ${method}`,
	`      message: '${message}'`
];

/** Opens the saved request `name` from the navigator's collections. */
async function open(name) {
	await page.clickOn('button[aria-label="Independent requests"]');
	await until(`the request ${name} in the navigator`, () =>
		session.execute(
			`const tree = document.querySelector('[role="tree"][aria-label="Collections"]');
			const request = [...(tree?.querySelectorAll('[role="group"] button') ?? [])].find((b) => b.textContent.includes(arguments[0]));
			if (request) { request.click(); return true; }
			tree?.querySelector(':scope > li > button')?.click();
			return false;`,
			[name]
		)
	);
	await until(`the ${name} tab`, async () => (await session.execute(`return document.querySelector('[role="tab"][aria-selected="true"]')?.textContent.trim();`)) === name);
}

test('saved requests reopened after a reload: a WebSocket without headers and a client stream', async () => {
	const folder = streamsFolder('saved-streams', 'Streams', [
		'  - name: Echo socket',
		'    protocol: websocket',
		'    method: GET',
		`    url: ws://127.0.0.1:${port}/echo`,
		...grpcRequest('Collect items', 'Collect', '{"text": "not sent"}'),
		'      messages:',
		`        - '{"text": "first "}'`,
		`        - '{"text": "second"}'`
	]);
	await page.openProject('e2e-saved-streams', 'Saved streams', folder);
	try {
		await open('Echo socket');
		await page.clickButton('[data-testid="ws-fields"]', 'Connect');
		await until('the socket to open', async () => (await page.textOf('[data-testid="session-state"]')) === 'Open');
		await page.clickButton(panel, 'Close');
		await until('the socket to close', async () => (await page.textOf('[data-testid="session-state"]')) === 'Closed');

		await open('Collect items');
		await page.clickButton('[data-testid="grpc-fields"]', 'Open stream');
		const log = await until('the collected reply', async () => {
			const text = await page.textOf(`${panel} [aria-label="Session log"]`);
			return text.includes('"text": "first second"') && text;
		});
		await until('the call to end', async () => (await page.textOf('[data-testid="session-state"]')) === 'Closed');
		await page.shot('03-client-stream');
		assert.doesNotMatch(log, /not sent/);
	} catch (error) {
		await page.shot('failure').catch(() => {});
		throw error;
	}
});

test('Ctrl+Enter opens the session of a WebSocket and of a streaming method, then sends its message', async () => {
	const folder = join(desktop.scratch, 'keyed-sessions');
	mkdirSync(folder, { recursive: true });
	copyFileSync(itemsProto, join(folder, 'items.proto'));
	await page.openProject('e2e-keyed', 'Keyed', folder);
	const kinds = [
		{
			what: 'a WebSocket',
			url: `ws://127.0.0.1:${port}/echo`,
			form: async () => {
				await page.choose('select[aria-label="Protocol"]', 'WEBSOCKET');
				await page.visible('[data-testid="ws-fields"]');
			},
			message: 'keyed over the socket',
			answered: (log) => log.includes('← keyed over the socket')
		},
		{
			what: 'a streaming gRPC method',
			url: `127.0.0.1:${grpcPort}`,
			form: async () => {
				await page.choose('select[aria-label="Protocol"]', 'GRPC');
				await page.visible('[data-testid="grpc-fields"]');
				await page.choose('[data-testid="grpc-fields"] input[aria-label="Proto file"]', join(folder, 'items.proto'));
				await page.choose('[data-testid="grpc-fields"] select[aria-label="Service"]', 'Items');
				await page.choose('[data-testid="grpc-fields"] select[aria-label="Method"]', 'Chat');
			},
			message: '{"text":"keyed"}',
			answered: (log) => log.includes('"text": "keyed"')
		}
	];
	await page.withFailureShot(async () => {
		for (const kind of kinds) {
			await page.clickOn('button[aria-label="New request"]');
			await kind.form();
			await page.typeInto('input[aria-label="URL"]', kind.url, { clear: true });
			// The URL field has the focus: the chord opens the session, as Connect or Open stream would.
			await page.press(KEYS.ctrl, KEYS.enter);
			await until(`the session of ${kind.what} open`, async () => (await page.textOf('[data-testid="session-state"]')) === 'Open');
			await page.typeInto(`${panel} textarea[aria-label="Message to send"]`, kind.message);
			await page.press(KEYS.ctrl, KEYS.enter);
			await until(`the answer over ${kind.what}`, async () => kind.answered(await page.textOf(`${panel} [aria-label="Session log"]`)));
			assert.doesNotMatch(await page.textOf('[data-region="bottom"]'), /use Connect, not Send|This method streams/);
			await page.shot(`05-keyed-${kind.what.split(' ').pop()}`);
			await page.clickButton(panel, 'Close');
			await until('the session closed', async () => (await page.textOf('[data-testid="session-state"]')) === 'Closed');
		}
	});
});

test('on a server-streaming method the send keys, from its message or another field, and the Send button open its stream', async () => {
	// The server waits before it ends the stream, so that each new stream is seen open.
	const folder = streamsFolder('keyed-watch', 'Keyed', grpcRequest('Watch items', 'Echo', '{"text": "tick", "replies": 3, "delay_ms": 400}'));
	await page.openProject('e2e-keyed-watch', 'Keyed watch', folder);
	const log = () => page.textOf(`${panel} [aria-label="Session log"]`);
	await page.withFailureShot(async () => {
		await open('Watch items');
		// A unary method answers the keys with its reply.
		await page.clickOn('input[aria-label="URL"]');
		await page.press(KEYS.ctrl, KEYS.enter);
		await until('the unary reply', async () => (await page.textOf('[data-region="bottom"] [data-panel="response"]')).includes('"text": "tick"'));
		await page.choose('[data-testid="grpc-fields"] select[aria-label="Method"]', 'Watch');
		await until('the Open stream button', async () => (await page.textOf('[data-testid="grpc-fields"]')).includes('Open stream'));
		// Each road opens the stream again once the last one ended with the server's three replies.
		const roads = [
			['the keys in the message editor', () => page.clickOn('[data-editor="grpc-message"] .monaco-editor .view-lines').then(() => page.press(KEYS.ctrl, KEYS.enter))],
			['the keys in the URL field', () => page.clickOn('input[aria-label="URL"]').then(() => page.press(KEYS.ctrl, KEYS.enter))],
			['the Send button', () => page.clickOn('button[title="Send (Ctrl+Enter)"]')]
		];
		for (const [road, send] of roads) {
			await send();
			await until(`a new stream open after ${road}`, async () => (await page.textOf('[data-testid="session-state"]')) === 'Open');
			await until(`the streamed replies after ${road}`, async () => (await log()).includes('"count": "3"') && (await page.textOf('[data-testid="session-state"]')) === 'Closed');
			assert.equal((await log()).split('←').length - 1, 3, road);
		}
		await page.shot('06-keyed-server-stream');
		assert.doesNotMatch(await page.textOf('body'), /open a stream for it with Open stream/);
	});
});
