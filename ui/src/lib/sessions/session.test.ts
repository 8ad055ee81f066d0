import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import { FakeNative } from '$lib/ipc/fake';
import { wsConnect } from '$lib/ipc/commands';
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
