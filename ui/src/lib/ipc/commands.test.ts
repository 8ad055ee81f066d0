import { afterEach, describe, expect, it } from 'vitest';
import {
	ChainRunFailure,
	aiFillBody,
	authCancelAuthorization,
	grpcStreamOpen,
	pickFile,
	setPickerFolder,
	setPickerProject,
	runChain,
	secretSet,
	sendRequestStreaming,
	setDockProjects,
	tunnelErrorTexts,
	wsConnect,
	type StreamMessage
} from './commands';
import { FakeNative } from './fake';
import { KeyValueFile, SqlConnection } from './plugins';

let native: FakeNative;
afterEach(() => native.uninstall());

describe('argument objects', () => {
	it.each<[string, () => Promise<unknown>, Record<string, unknown>]>([
		['secret_set', () => secretSet('p1', 'TOKEN', 'v', false), { projectId: 'p1', key: 'TOKEN', value: 'v', keychain: false }],
		[
			'ai_fill_body',
			() => aiFillBody({ model: 'm', method: 'POST', url: 'u', currentBody: '{}', context: null }),
			{ model: 'm', method: 'POST', url: 'u', currentBody: '{}', context: null }
		],
		[
			'auth_cancel_authorization',
			() => authCancelAuthorization('f1', 'http://127.0.0.1:5/cb'),
			{ flowId: 'f1', redirectUri: 'http://127.0.0.1:5/cb' }
		],
		['auth_cancel_authorization', () => authCancelAuthorization('f1', null), { flowId: 'f1', redirectUri: null }],
		[
			'set_dock_projects',
			() => setDockProjects(Array.from({ length: 12 }, (_, i) => ({ id: `p${i}`, name: `P${i}`, extra: 1 }))),
			{ projects: Array.from({ length: 10 }, (_, i) => ({ id: `p${i}`, name: `P${i}` })) }
		]
	])('%s sends exactly its keys', async (cmd, call, args) => {
		native = new FakeNative().on(cmd, () => null);
		await call();
		expect(native.argsOf(cmd)).toEqual([args]);
	});

	it('leaves undefined keys off the wire and sends nulls', async () => {
		native = new FakeNative().on('send_request_streaming', () => null);
		await sendRequestStreaming({ method: 'GET', url: 'u', body: undefined, sendId: null, tests: [] }, () => {});
		const [call] = native.calls;
		expect(call!.text).not.toContain('body');
		expect(call!.text).not.toContain('tests');
		expect(call!.args).toMatchObject({ method: 'GET', url: 'u', sendId: null });
		expect(typeof call!.args.onEvent).toBe('number');
	});
});

describe('channels', () => {
	it('hands stream messages over in the order they were sent', async () => {
		const seen: StreamMessage[] = [];
		native = new FakeNative().on('send_request_streaming', (args) => {
			const ch = Number(args.onEvent);
			native.deliver(ch, 1, { type: 'chunk', data: 'b' });
			native.deliver(ch, 0, { type: 'open', status: 200, headers: {} });
			native.deliver(ch, 2, { type: 'done', duration_ms: 3 });
			native.close(ch, 3);
			return null;
		});
		await sendRequestStreaming({ method: 'GET', url: 'u' }, (m) => seen.push(m));
		expect(seen.map((m) => m.type)).toEqual(['open', 'chunk', 'done']);
	});
});

describe('duplex handles', () => {
	it('wrap the session id and encode binary frames byte by byte', async () => {
		native = new FakeNative()
			.on('ws_connect', () => 's1')
			.on('duplex_send_binary', () => null)
			.on('duplex_send_text', () => null)
			.on('duplex_close', () => null);
		const handle = await wsConnect({ url: 'ws://x', authOrg: null }, () => {});
		await handle.sendBinary(new Uint8Array([0, 200, 255, 65]));
		await handle.send('hi');
		await handle.close();
		expect(native.calls.slice(1).map((c) => [c.cmd, c.args])).toEqual([
			['duplex_send_binary', { id: 's1', data: 'AMj/QQ==' }],
			['duplex_send_text', { id: 's1', data: 'hi' }],
			['duplex_close', { id: 's1' }]
		]);
		expect(native.argsOf('ws_connect')[0]).toHaveProperty('authOrg', null);
	});

	it('gRPC streams answer a handle too', async () => {
		native = new FakeNative().on('grpc_stream_open', () => 'g7');
		const handle = await grpcStreamOpen({ target: 't', service: 's', method: 'm' }, () => {});
		expect(handle.id).toBe('g7');
	});
});

describe('run_chain', () => {
	it('sends onlyTarget false and always an event channel', async () => {
		native = new FakeNative().on('run_chain', () => ({ nodes: [] }));
		await runChain({ chain: { name: 'c' } }, () => {});
		const [sent] = native.argsOf('run_chain') as Record<string, unknown>[];
		expect(sent).toMatchObject({ chain: { name: 'c' }, onlyTarget: false });
		expect(sent!.onEvent).toBeDefined();
	});

	it.each<[unknown, unknown]>([
		['plain text', 'plain text'],
		[{ error: 'x', outcome: { nodes: 'no' } }, { error: 'x', outcome: { nodes: 'no' } }],
		[{ error: 1, outcome: { nodes: [] } }, { error: 1, outcome: { nodes: [] } }]
	])('passes the rejection %j through unchanged', async (reason, expected) => {
		native = new FakeNative().on('run_chain', () => {
			throw reason;
		});
		await expect(runChain({ chain: {} }, () => {})).rejects.toEqual(expected);
	});

	it('turns a structured failure into ChainRunFailure', async () => {
		const outcome = { nodes: [{ id: 'a' }], status: 'failed' };
		native = new FakeNative().on('run_chain', () => {
			throw { error: 'node a failed', outcome };
		});
		const failure = await runChain({ chain: {} }, () => {}).catch((e: unknown) => e);
		expect(failure).toBeInstanceOf(ChainRunFailure);
		expect(failure).toMatchObject({ name: 'ChainRunFailure', message: 'node a failed', failedNode: null, outcome });
	});
});

describe('file dialogs', () => {
	it.each<[unknown, string | null]>([
		['/tmp/a.proto', '/tmp/a.proto'],
		[null, null],
		[['/a', '/b'], null]
	])('take only a single path (%j)', async (answer, expected) => {
		native = new FakeNative().on('plugin:dialog|open', () => answer);
		expect(await pickFile('proto')).toBe(expected);
		expect(native.argsOf('plugin:dialog|open')[0]).toEqual({
			options: {
				title: 'Import .proto',
				multiple: false,
				directory: false,
				filters: [{ name: 'Protocol Buffers', extensions: ['proto'] }]
			}
		});
	});

	it('asks for a directory for the workspace folder', async () => {
		native = new FakeNative().on('plugin:dialog|open', () => '/w');
		await pickFile('workspace');
		expect(native.argsOf('plugin:dialog|open')[0]).toEqual({
			options: { title: 'Open workspace folder', multiple: false, directory: true }
		});
	});

	it('opens a file picker in the project folder, and a folder picker where the native side starts it', async () => {
		native = new FakeNative().on('plugin:dialog|open', () => null);
		setPickerFolder(() => '/projects/shop');
		try {
			await pickFile('openapi');
			await pickFile('workspace');
		} finally {
			setPickerFolder(() => null);
		}
		const [file, folder] = native.argsOf('plugin:dialog|open') as { options: Record<string, unknown> }[];
		expect([file!.options.defaultPath, folder!.options.defaultPath]).toEqual(['/projects/shop', undefined]);
	});

	it('names the open project to a file picker, so its pick is remembered for that project, and none to a folder picker', async () => {
		native = new FakeNative().on('plugin:dialog|open', () => null);
		setPickerProject(() => '/projects/shop');
		try {
			await pickFile('body');
			await pickFile('workspace');
		} finally {
			setPickerProject(() => null);
		}
		await pickFile('body');
		const [file, folder, noProject] = native.argsOf('plugin:dialog|open') as { options: Record<string, unknown> }[];
		expect([file!.options.project, folder!.options.project, noProject!.options.project]).toEqual(['/projects/shop', undefined, undefined]);
	});
});

it('names an unlabelled tunnel "port tunnel"', () => {
	expect(tunnelErrorTexts({ id: 't1', label: '', error: 'gone' })).toEqual({
		toast: 'Tunnel "port tunnel" disconnected: gone',
		notification: {
			kind: 'tunnelDrop',
			title: 'Tunnel "port tunnel" disconnected',
			body: 'Your localhost is no longer reachable through it. Open Morvane to reconnect.'
		}
	});
});

describe('plugin clients', () => {
	it('open a store file once and save after each change when saving automatically', async () => {
		native = new FakeNative().withStores();
		const file = new KeyValueFile('settings.json', { autoSave: true });
		await file.set('a', [1]);
		expect(await file.get('a')).toEqual([1]);
		expect(await file.get('b')).toBeUndefined();
		await file.delete('a');
		expect(native.argsOf('plugin:store|load')).toEqual([{ path: 'settings.json' }]);
		expect(native.saved.get('settings.json')).toEqual({});
		expect(native.argsOf('plugin:store|save')).toHaveLength(2);
	});

	it('retry opening a store file that failed to open', async () => {
		let fail = true;
		native = new FakeNative().withStores();
		const real = native.handlerOf('plugin:store|load')!;
		native.on('plugin:store|load', (args) => {
			if (fail) throw 'disk gone';
			return real(args);
		});
		const file = new KeyValueFile('panels.json', { autoSave: false });
		await expect(file.get('x')).rejects.toBe('disk gone');
		fail = false;
		await file.set('x', 1);
		expect(native.argsOf('plugin:store|save')).toHaveLength(0);
		await file.save();
		expect(native.saved.get('panels.json')).toEqual({ x: 1 });
	});

	it('send SQL values as a list beside the statement', async () => {
		native = new FakeNative()
			.on('plugin:sql|load', ({ db }) => db)
			.on('plugin:sql|execute', () => [1, 7])
			.on('plugin:sql|select', () => [{ n: 1 }]);
		const conn = await SqlConnection.load('/w/.morvane/morvane.db');
		expect(await conn.execute('INSERT INTO t VALUES ($1)', ['x'])).toEqual({ rowsAffected: 1, lastInsertId: 7 });
		expect(await conn.select('SELECT $1 AS n', [1])).toEqual([{ n: 1 }]);
		expect(native.calls.map((c) => c.args)).toEqual([
			{ db: 'sqlite:/w/.morvane/morvane.db' },
			{ db: 'sqlite:/w/.morvane/morvane.db', query: 'INSERT INTO t VALUES ($1)', values: ['x'] },
			{ db: 'sqlite:/w/.morvane/morvane.db', query: 'SELECT $1 AS n', values: [1] }
		]);
	});
});
