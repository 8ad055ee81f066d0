import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { FakeNative } from '$lib/ipc/fake';
import { setToastSink, type ToastSink } from '$lib/app/toast';
import { labelOrNone, portAccepted, providerLocalPort, timeLeft, tunnelIndicator, type TunnelEntry } from './tunnels';
import { CopiedMark, COPIED_MS, startTunnel, TunnelStore } from './tunnels.svelte';

const entry = (id: string, localPort: number, state = 'connected', label = ''): TunnelEntry => ({
	info: { id, url: `https://${id}.tunnel.example`, label, localPort, expiresAt: '2030-01-01T00:00:00Z' },
	state
});

describe('time left', () => {
	const now = Date.parse('2026-01-01T12:00:00Z');
	const at = (ms: number) => new Date(now + ms).toISOString();
	it.each([
		[at(90 * 60_000), '1h 30m left'],
		[at(30_000), '1m left'],
		[at(2 * 3_600_000 + 29_000), '2h 0m left'],
		[at(3_600_000 - 10_000), '1h 0m left'],
		[at(2 * 3_600_000 - 10_000), '2h 0m left'],
		[at(-1000), 'expired'],
		[at(0), 'expired'],
		['not a date', 'expired']
	])('%s reads %s', (expiresAt, text) => {
		expect(timeLeft(expiresAt, now)).toBe(text);
	});
});

describe('port check', () => {
	it.each<[number | null | undefined, boolean]>([
		[null, false],
		[undefined, false],
		[Number.NaN, false],
		[0, false],
		[-1, false],
		[65536, false],
		[1, true],
		[65535, true],
		// the command's argument decoding refuses it, with its own text
		[80.5, true]
	])('%s accepted: %s', (port, ok) => {
		expect(portAccepted(port)).toBe(ok);
	});

	it('labels of blanks only are no label', () => {
		expect([labelOrNone('  Orders API '), labelOrNone('   '), labelOrNone(undefined)]).toEqual(['Orders API', null, null]);
	});
});

describe('a provider on a local port', () => {
	it.each<[Record<string, string>, number | null]>([
		[{ url: 'http://localhost/api' }, 80],
		[{ url: 'https://127.0.0.1' }, 443],
		[{ url: 'http://0.0.0.0:8080' }, 8080],
		[{ url: 'http://[::1]:3000/v1' }, 3000],
		[{ url: 'http://LOCALHOST:8081' }, 8081],
		[{ url: 'https://api.example.com' }, null],
		[{ url: 'http://localhost.example.com:80' }, null],
		[{ url: 'specs/openapi.yaml' }, null],
		[{ url: '' }, null],
		[{ kind: 'grpc', url: 'protos/shop.proto', target: 'grpc://localhost:50051' }, 50051],
		[{ kind: 'grpc', url: 'http://localhost:1', target: 'localhost:50051' }, null],
		[{ kind: 'grpc', url: 'http://localhost:1' }, null]
	])('%j has port %s', (provider, port) => {
		expect(providerLocalPort(provider)).toBe(port);
	});
});

describe('status-bar indicator', () => {
	it.each<[TunnelEntry[], string, string, boolean]>([
		[[entry('a', 3000)], 'tunnel', '1 tunnel running', true],
		[[entry('a', 3000), entry('b', 8080, 'reconnecting')], '2 tunnels', '2 tunnels running', false],
		[[entry('a', 3000, 'connecting')], 'tunnel', '1 tunnel running', false],
		[[entry('a', 1), entry('b', 2), entry('c', 3)], '3 tunnels', '3 tunnels running', true]
	])('%#', (local, text, title, allConnected) => {
		expect(tunnelIndicator(local)).toEqual({ text, title, allConnected });
	});
});

describe('tunnel store', () => {
	let native: FakeNative;
	let running: TunnelEntry[];
	let toasts: string[];
	let drops: { title: string; body: string }[];
	let sink: ToastSink;
	let store: TunnelStore;

	beforeEach(() => {
		running = [];
		toasts = [];
		drops = [];
		sink = setToastSink((kind, message) => void toasts.push(`${kind}: ${message}`));
		native = new FakeNative()
			.on('tunnel_status', () => running)
			.on('tunnel_list_remote', () => [])
			.on('tunnel_start', ({ port, label }) => {
				if (port === 4000) throw 'port 4000 is already tunneled';
				const e = entry(`t${String(port)}`, Number(port), 'connecting', (label as string | null) ?? '');
				running = [...running, e];
				return e.info;
			})
			.on('tunnel_stop', ({ id }) => void (running = running.filter((e) => e.info.id !== id)));
		store = new TunnelStore({ toastError: (text) => toasts.push(`error: ${text}`), notifyDrop: (n) => drops.push(n) });
	});
	afterEach(() => {
		store.dispose();
		setToastSink(sink);
		native.uninstall();
	});

	it('init takes the running list, and each "tunnel" event replaces it, sorted by port', async () => {
		running = [entry('x', 9000)];
		await store.init();
		expect(store.local.map((e) => e.info.id)).toEqual(['x']);
		native.event('tunnel', [entry('b', 8080), entry('a', 3000, 'connecting'), entry('c', 8080)]);
		expect(store.local.map((e) => e.info.id)).toEqual(['a', 'b', 'c']);
		expect(store.activeCount).toBe(3);
		native.event('tunnel', []);
		expect(store.activeCount).toBe(0);
	});

	it('a drop gives its toast and notification, then the next list no longer has it', async () => {
		await store.init();
		native.event('tunnel', [entry('a', 3000, 'connected', 'Orders API'), entry('b', 8080)]);
		native.event('tunnel-error', { id: 'a', label: 'Orders API', error: 'the tunnel edge refused the token' });
		native.event('tunnel-error', { id: 'b', label: '', error: 'gone' });
		native.event('tunnel', []);
		expect(toasts).toEqual([
			'error: Tunnel "Orders API" disconnected: the tunnel edge refused the token',
			'error: Tunnel "port tunnel" disconnected: gone'
		]);
		expect(drops).toEqual([
			{ title: 'Tunnel "Orders API" disconnected', body: 'Your localhost is no longer reachable through it. Open Morvane to reconnect.' },
			{ title: 'Tunnel "port tunnel" disconnected', body: 'Your localhost is no longer reachable through it. Open Morvane to reconnect.' }
		]);
		expect(store.local).toEqual([]);
	});

	it('init subscribes once', async () => {
		await store.init();
		await store.init();
		native.event('tunnel-error', { id: 'a', label: 'A', error: 'gone' });
		expect(toasts).toHaveLength(1);
	});

	it('start sends a null label when none is given, marks the port while it runs, and refreshes both lists', async () => {
		const pending = store.start(3000);
		expect([...store.starting]).toEqual([3000]);
		const info = await pending;
		expect(info.id).toBe('t3000');
		expect(native.argsOf('tunnel_start')).toEqual([{ port: 3000, label: null }]);
		expect(store.starting.size).toBe(0);
		expect(store.hasLocalPort(3000)).toBe(true);
		expect(native.argsOf('tunnel_list_remote')).toHaveLength(1);
	});

	it('a failed start reaches the caller and frees the port', async () => {
		await expect(store.start(4000, 'x')).rejects.toBe('port 4000 is already tunneled');
		expect(store.starting.size).toBe(0);
	});

	it('stop ends the tunnel and refreshes', async () => {
		await store.start(3000);
		await store.stop('t3000');
		expect(native.argsOf('tunnel_stop')).toEqual([{ id: 't3000' }]);
		expect(store.local).toEqual([]);
	});

	it('a failed refresh keeps the list; a failed remote listing empties the remote list', async () => {
		running = [entry('a', 3000)];
		native.on('tunnel_list_remote', () => [{ id: 'a', label: '', url: 'u', connectUrl: '', localPort: 3000, expiresAt: 'e', connected: true }]);
		await store.refresh();
		await store.refreshRemote();
		native.on('tunnel_status', () => {
			throw 'boom';
		});
		native.on('tunnel_list_remote', () => {
			throw 'not signed in — connect your cloud account first (Settings → Cloud)';
		});
		await store.refresh();
		await store.refreshRemote();
		expect(store.local.map((e) => e.info.id)).toEqual(['a']);
		expect(store.remote).toEqual([]);
	});

	it('the page start checks the port before any command, and shows a command error unchanged', async () => {
		for (const port of [null, 0, -5, 70000]) expect(await startTunnel(store, port)).toBe(false);
		expect(native.argsOf('tunnel_start')).toEqual([]);
		expect(await startTunnel(store, 4000)).toBe(false);
		expect(toasts).toEqual([...Array(4).fill('error: Enter a port between 1 and 65535'), 'error: port 4000 is already tunneled']);
	});
});

describe('copied mark', () => {
	beforeEach(() => vi.useFakeTimers());
	afterEach(() => vi.useRealTimers());

	it('marks the last copied id for a while; a refused clipboard marks nothing', async () => {
		let ok = true;
		const copied: string[] = [];
		const mark = new CopiedMark(async (text) => (copied.push(text), ok));
		await mark.copy('a', 'https://a');
		await vi.advanceTimersByTimeAsync(COPIED_MS - 200);
		await mark.copy('b', 'https://b');
		expect(mark.id).toBe('b');
		await vi.advanceTimersByTimeAsync(COPIED_MS - 1);
		expect(mark.id).toBe('b');
		await vi.advanceTimersByTimeAsync(1);
		expect(mark.id).toBeNull();
		ok = false;
		await mark.copy('c', 'https://c');
		expect([mark.id, copied]).toEqual([null, ['https://a', 'https://b', 'https://c']]);
	});
});
