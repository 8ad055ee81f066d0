import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import { FakeNative } from '$lib/ipc/fake';
import { wsConnect } from '$lib/ipc/commands';
import type { Request } from '$lib/tabs/request';
import { grpcStreamArgs, halfClosesAtOnce, sessionArgs } from './args';
import { hexBytes, StreamSession } from './session.svelte';

let native: FakeNative;
let channel: number;
beforeEach(() => {
	native = new FakeNative();
	native.on('ws_connect', ({ onEvent }) => {
		channel = Number(onEvent);
		return 'session-1';
	});
	for (const cmd of ['duplex_send_text', 'duplex_send_binary', 'duplex_close']) native.on(cmd, () => null);
});
afterEach(() => native.uninstall());

describe('stream session', () => {
	it('logs what it sends and receives, in order, and ends closed', async () => {
		const s = new StreamSession();
		await s.open((onEvent) => wsConnect({ url: 'ws://x' }, onEvent));
		native.deliver(channel, 0, { type: 'open' });
		await s.send('hello');
		native.deliver(channel, 1, { type: 'text', data: 'echo: hello' });
		await s.sendBinary(hexBytes('0a ff')!, '0a ff');
		native.deliver(channel, 2, { type: 'closed', code: 1000 });
		await new Promise((r) => setTimeout(r, 0));
		expect(s.log.map((l) => [l.dir, l.text])).toEqual([
			['info', 'Connected'],
			['out', 'hello'],
			['in', 'echo: hello'],
			['out', 'binary 0a ff'],
			['info', 'Closed · 1000']
		]);
		expect(s.state).toBe('closed');
		expect(native.calls.find((c) => c.cmd === 'duplex_send_binary')?.args).toEqual({ id: 'session-1', data: 'Cv8=' });
	});

	it('shows a refused connection as an error line', async () => {
		native.on('ws_connect', () => {
			throw 'connection refused';
		});
		const s = new StreamSession();
		await s.open((onEvent) => wsConnect({ url: 'ws://x' }, onEvent));
		expect(s.state).toBe('closed');
		expect(s.log.map((l) => [l.dir, l.text])).toEqual([['error', 'connection refused']]);
	});

	it('sends: opens the session first, then the message being written, as text or hex bytes', async () => {
		const s = new StreamSession();
		let opened = 0;
		const open = () => {
			opened += 1;
			void s.open((onEvent) => wsConnect({ url: 'ws://x' }, onEvent));
		};
		expect(s.sendOrOpen(open)).toBe(true);
		// Still connecting: a second press opens nothing more and sends nothing.
		expect(s.sendOrOpen(open)).toBe(true);
		await new Promise((r) => setTimeout(r, 0));
		native.deliver(channel, 0, { type: 'open' });
		s.draft = 'hello';
		s.sendOrOpen(open);
		await new Promise((r) => setTimeout(r, 0));
		s.draftIsBinary = true;
		s.draft = 'zz';
		await s.sendDraft();
		expect(s.problem).toBe('Binary messages are written as hex bytes, such as 0a ff 10.');
		s.draft = '0a ff';
		s.sendOrOpen(open);
		await new Promise((r) => setTimeout(r, 0));
		expect(opened).toBe(1);
		expect(s.problem).toBeNull();
		expect(s.log.map((l) => [l.dir, l.text])).toEqual([
			['info', 'Connected'],
			['out', 'hello'],
			['out', 'binary 0a ff']
		]);
	});

	it.each([
		['0a ff', [10, 255]],
		['', []],
		['0a f', null],
		['zz', null]
	])('reads hex %j', (text, bytes) => {
		const read = hexBytes(text);
		expect(read === null ? null : [...read]).toEqual(bytes);
	});
});

describe('session open arguments', () => {
	const grpcRequest = (grpc: Record<string, unknown>, extra: Partial<Request> = {}) =>
		({ name: 'r', protocol: 'grpc', method: 'POST', url: '127.0.0.1:1', grpc, ...extra }) as Request;
	const block = { service: 'morvane.test.Items', method: 'M', message: '{"text":"one"}', messages: ['{"text":"a"}', '{"text":"b"}'] };

	it.each([
		{ kind: {}, message: '{"text":"one"}', messages: [] },
		{ kind: { serverStreaming: true }, message: '{"text":"one"}', messages: [] },
		{ kind: { clientStreaming: true }, message: undefined, messages: ['{"text":"a"}', '{"text":"b"}'] },
		{ kind: { clientStreaming: true, serverStreaming: true }, message: undefined, messages: ['{"text":"a"}', '{"text":"b"}'] }
	])('a method streaming $kind sends the message $message and the messages $messages', ({ kind, message, messages }) => {
		const args = grpcStreamArgs(grpcRequest(block), kind);
		expect(args.messages).toEqual(messages);
		expect('message' in args ? args.message : undefined).toBe(message);
	});

	it('sends a blank .proto path and empty headers for reflection, and leaves an empty message out', () => {
		const args = grpcStreamArgs(grpcRequest({ descriptorSource: 'reflection', service: 's', method: 'm', message: '' }), { serverStreaming: true });
		expect(args).toMatchObject({ protoPath: '', descriptorSource: 'reflection', descriptorSetPath: null, headers: {}, messages: [] });
		expect('message' in args).toBe(false);
		expect(sessionArgs({ name: 'w', protocol: 'websocket', method: 'GET', url: 'ws://x' } as Request).headers).toEqual({});
	});

	it.each([
		[{}, false],
		[{ serverStreaming: true }, false],
		[{ clientStreaming: true }, true],
		[{ clientStreaming: true, serverStreaming: true }, false]
	])('half-closes a stream of %j at once: %s', (kind, closes) => {
		expect(halfClosesAtOnce(kind)).toBe(closes);
	});
});
