import { afterEach, describe, expect, it } from 'vitest';
import { Channel, invoke, listen, onCloseGuard, onCloseRequested, openChannelCount } from './bridge';
import { FakeNative } from './fake';

let native: FakeNative;

afterEach(() => native?.uninstall());

describe('invoke', () => {
	it('posts the command and its arguments as one JSON text, leaving undefined keys out', async () => {
		native = new FakeNative().on('echo', (args) => args);
		const channel = new Channel(() => {});
		await invoke('echo', { a: 1, missing: undefined, none: null, onEvent: channel });
		expect(native.calls[0]?.text).toBe(
			JSON.stringify({ cmd: 'echo', args: { a: 1, none: null, onEvent: channel.id } })
		);
	});

	it('resolves with the result, null for a command without one', async () => {
		native = new FakeNative().on('answer', () => ({ n: 42 })).on('nothing', () => undefined);
		await expect(invoke('answer')).resolves.toEqual({ n: 42 });
		await expect(invoke('nothing')).resolves.toBeNull();
	});

	it.each([
		['an error text', 'cannot read /x: No such file or directory'],
		['a structured failure', { error: 'step failed', outcome: { nodes: [] } }]
	])('rejects with %s unchanged', async (_, failure) => {
		native = new FakeNative().on('fails', () => {
			throw failure;
		});
		await expect(invoke('fails')).rejects.toEqual(failure);
	});

	it.each([
		['a rejected post', () => Promise.reject(new Error('Command x not found')), 'Command x not found'],
		['an unreadable answer', () => Promise.resolve('not json'), 'The native side sent an unreadable answer.']
	])('rejects with a text on %s', async (_, postMessage, text) => {
		native = new FakeNative();
		(globalThis as { webkit?: unknown }).webkit = { messageHandlers: { morvane: { postMessage } } };
		await expect(invoke('x')).rejects.toBe(text);
	});

	const answering = (reply: unknown) => {
		native = new FakeNative();
		(globalThis as { webkit?: unknown }).webkit = { messageHandlers: { morvane: { postMessage: async () => reply } } };
	};

	it.each([
		[
			'a response body',
			[JSON.stringify({ ok: { status: 200, body: null, headers: { a: 'b' } }, parts: [['body']] }), '[{"x":"\u00fc\""}]'],
			{ status: 200, body: '[{"x":"\u00fc\""}]', headers: { a: 'b' } }
		],
		[
			'strings in arrays and the result itself',
			[JSON.stringify({ ok: { items: [{ a: null }, 'short', null] }, parts: [['items', 0, 'a'], ['items', 2]] }), 'A', 'B'],
			{ items: [{ a: 'A' }, 'short', 'B'] }
		],
		['the whole result', [JSON.stringify({ ok: null, parts: [[]] }), '\ufeffbody'], '\ufeffbody']
	])('puts the long strings of %s back where their paths say', async (_, reply, result) => {
		answering(reply);
		await expect(invoke('x')).resolves.toEqual(result);
	});

	it.each([
		['fewer parts than paths', [JSON.stringify({ ok: { body: null }, parts: [['body'], ['more']] }), 'A']],
		['a part that is not a string', [JSON.stringify({ ok: { body: null }, parts: [['body']] }), {}]],
		['a path through nothing', [JSON.stringify({ ok: { body: null }, parts: [['none', 'body']] }), 'A']],
		['no answer text', [{ ok: 1 }]]
	])('rejects an answer with %s as unreadable', async (_, reply) => {
		answering(reply);
		await expect(invoke('x')).rejects.toBe('The native side sent an unreadable answer.');
	});

	describe('held parts', () => {
		const realFetch = globalThis.fetch;
		// The native side's page scheme: each held path answers its text once, as UTF-8 bytes in
		// pieces of three, which cut its characters apart; PATH/OFFSET asks for the next one.
		const serving = (held: Record<string, string>) => {
			const served = new Map<string, number>();
			globalThis.fetch = (async (asked: string) => {
				const [, path, offset] = /^(.*)\/(\d+)$/.exec(asked) ?? [];
				const text = path === undefined ? undefined : held[path];
				if (text === undefined || Number(offset) !== (served.get(path!) ?? 0)) return new Response('not found', { status: 404 });
				const bytes = new TextEncoder().encode(text);
				const end = Math.min(bytes.length, Number(offset) + 3);
				served.set(path!, end);
				if (end === bytes.length) delete held[path!];
				const headers = { 'Content-Length': String(end - Number(offset)), 'X-Held-Rest': String(bytes.length - end) };
				return new Response(bytes.slice(Number(offset), end), { headers });
			}) as typeof fetch;
		};
		afterEach(() => {
			globalThis.fetch = realFetch;
		});

		it('fetches each held part from its path and puts it back beside the parts handed over', async () => {
			serving({ '/_held/a1': '\ufeff[{"x":"\u00fc"}]' });
			answering([JSON.stringify({ ok: { body: null, bodyBase64: null }, parts: [['body'], ['bodyBase64']], held: [0] }), '/_held/a1', 'QQ==']);
			await expect(invoke('x')).resolves.toEqual({ body: '\ufeff[{"x":"\u00fc"}]', bodyBase64: 'QQ==' });
		});

		it.each([
			['a held part no longer served', [JSON.stringify({ ok: { body: null }, parts: [['body']], held: [0] }), '/_held/gone']],
			['a held index without a part', [JSON.stringify({ ok: { body: null }, parts: [['body']], held: [1] }), '/_held/a1']],
			['a held part that is not a held path', [JSON.stringify({ ok: { body: null }, parts: [['body']], held: [0] }), '//elsewhere.test/_held/a1']]
		])('rejects %s as unreadable', async (_, reply) => {
			serving({ '/_held/a1': 'A' });
			answering(reply);
			await expect(invoke('x')).rejects.toBe('The native side sent an unreadable answer.');
		});

		it.each([
			['no count of the bytes left', { 'Content-Length': '0' }],
			['no length', { 'X-Held-Rest': '0' }],
			['a length it does not hold', { 'Content-Length': '3', 'X-Held-Rest': '0' }],
			['bytes left but none given', { 'Content-Length': '0', 'X-Held-Rest': '5' }]
		])('rejects a piece with %s rather than asking on', async (_, headers) => {
			globalThis.fetch = (async () => new Response(new Uint8Array(), { headers })) as typeof fetch;
			answering([JSON.stringify({ ok: { body: null }, parts: [['body']], held: [0] }), '/_held/a1']);
			await expect(invoke('x')).rejects.toBe('The native side sent an unreadable answer.');
		});
	});

	it('rejects when the window has no bridge', async () => {
		await expect(invoke('x')).rejects.toBe('The native bridge is not available in this window.');
	});
});

describe('channels', () => {
	it('hands messages over in the order they were sent, holding early ones back', () => {
		native = new FakeNative();
		const seen: unknown[] = [];
		const channel = new Channel((message) => seen.push(message));
		native.deliver(channel.id, 2, { type: 'done' });
		native.deliver(channel.id, 1, { type: 'chunk', data: 'b' });
		expect(seen).toEqual([]);
		native.deliver(channel.id, 0, { type: 'open' });
		expect(seen).toEqual([{ type: 'open' }, { type: 'chunk', data: 'b' }, { type: 'done' }]);
	});

	it('is released once every message it was closed with has been handled', () => {
		native = new FakeNative();
		const before = openChannelCount();
		const seen: unknown[] = [];
		const channel = new Channel((message) => seen.push(message));
		native.deliver(channel.id, 1, 'second');
		native.close(channel.id, 2);
		expect(openChannelCount()).toBe(before + 1);
		native.deliver(channel.id, 0, 'first');
		expect(openChannelCount()).toBe(before);
		native.deliver(channel.id, 2, 'late');
		expect(seen).toEqual(['first', 'second']);
	});

	it('keeps delivering after a handler throws', () => {
		native = new FakeNative();
		const seen: unknown[] = [];
		const channel = new Channel((message) => {
			seen.push(message);
			if (message === 0) throw new Error('handler fault');
		});
		const error = console.error;
		console.error = () => {};
		try {
			native.deliver(channel.id, 0, 0);
			native.deliver(channel.id, 1, 1);
		} finally {
			console.error = error;
		}
		expect(seen).toEqual([0, 1]);
	});

	it('still delivers the messages of a call that failed', async () => {
		native = new FakeNative();
		const seen: unknown[] = [];
		native.on('stream', (args) => {
			native.deliver(args.onEvent as number, 0, { type: 'open' });
			throw 'connection reset';
		});
		await expect(
			invoke('stream', { onEvent: new Channel((message) => seen.push(message)) })
		).rejects.toBe('connection reset');
		expect(seen).toEqual([{ type: 'open' }]);
	});
});

describe('events', () => {
	it('reaches every listener of its name until it unlistens', () => {
		native = new FakeNative();
		const seen: string[] = [];
		const stop = listen<string>('tunnel', (payload) => seen.push(`a:${payload}`));
		listen<string>('tunnel', (payload) => seen.push(`b:${payload}`));
		listen<string>('menu', (payload) => seen.push(`menu:${payload}`));
		native.event('tunnel', 1);
		stop();
		native.event('tunnel', 2);
		expect(seen).toEqual(['a:1', 'b:1', 'b:2']);
	});
});

describe('close request', () => {
	it('settles only after every handler has, a failing one included, and forgets unsubscribed ones', async () => {
		native = new FakeNative();
		const seen: string[] = [];
		let finishSlow = () => {};
		const slow = new Promise<void>((resolve) => (finishSlow = resolve));
		const stops = [
			onCloseRequested(async () => {
				await slow;
				seen.push('slow');
			}),
			onCloseRequested(() => {
				throw new Error('handler fault');
			}),
			onCloseRequested(() => void seen.push('gone'))
		];
		stops[2]!();
		const error = console.error;
		console.error = () => {};
		try {
			let settled = false;
			const request = native.requestClose().then(() => (settled = true));
			await Promise.resolve();
			expect(settled).toBe(false);
			finishSlow();
			await request;
			expect(seen).toEqual(['slow']);
		} finally {
			console.error = error;
			for (const stop of stops) stop();
		}
	});

	it('keeps the window open while a guard says so, running no handler, and closes once it lets go', async () => {
		native = new FakeNative();
		native.on('plugin:window|keep_open', () => null);
		let keep = true;
		const handled: string[] = [];
		const stops = [onCloseGuard(() => !keep), onCloseRequested(() => void handled.push('closing'))];
		try {
			expect(await native.requestClose()).toBe(false);
			expect([handled, native.argsOf('plugin:window|keep_open').length]).toEqual([[], 1]);
			keep = false;
			expect(await native.requestClose()).toBe(true);
			expect(handled).toEqual(['closing']);
		} finally {
			for (const stop of stops) stop();
		}
	});
});
