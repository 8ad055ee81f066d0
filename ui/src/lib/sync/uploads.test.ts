import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import type { SqlRow } from '$lib/ipc/plugins';
import { Uploader, mapChainRun, mapDrift, mapRun, type UploadKind, type UploaderDeps } from './uploads';

/** An in-memory table behind the queue interface: unsynced rows oldest first, less the skipped. */
function table(rows: SqlRow[]) {
	const synced = new Set<number>();
	return {
		synced,
		queue: {
			next: async (_db: unknown, limit: number, skip: readonly number[]) =>
				rows
					.filter((r) => !synced.has(Number(r.id)) && !skip.includes(Number(r.id)))
					.sort((a, b) => Number(a.ts) - Number(b.ts))
					.slice(0, limit),
			markUploaded: async (_db: unknown, ids: number[]) => ids.forEach((id) => synced.add(id))
		}
	};
}

const runRow = (id: number, over: SqlRow = {}): SqlRow => ({
	id,
	ts: 1000 + id,
	name: `r${id}`,
	method: 'GET',
	url: 'https://api.example/x',
	status: 200,
	duration_ms: 5,
	protocol: 'http',
	source: 'direct',
	source_detail: null,
	request_bytes: null,
	response_bytes: null,
	error: null,
	...over
});

interface Rig {
	uploader: Uploader;
	sent: string[][];
	warnings: string[];
	state: { enabled: boolean; connected: boolean; folder: string | null };
	send: ReturnType<typeof vi.fn>;
	rewatch: () => void;
}

function rig(rows: SqlRow[], over: Partial<UploaderDeps> = {}) {
	const t = table(rows);
	const sent: string[][] = [];
	const warnings: string[] = [];
	const state = { enabled: true, connected: true, folder: '/p' as string | null };
	let rewatch = () => {};
	const send = vi.fn(async (_id: string, records: Record<string, unknown>[]) => {
		sent.push(records.map((r) => String(r.requestName)));
	});
	const kind: UploadKind = { warning: 'request history upload failed:', queue: t.queue, map: mapRun, send };
	const uploader = new Uploader(kind, {
		enabled: () => state.enabled,
		connected: () => state.connected,
		folder: () => state.folder,
		database: async () => ({ select: async () => [], execute: async () => null }),
		getBinding: async () => ({ remoteWorkspaceId: 'w1' }),
		watch: (_read, run) => {
			rewatch = run;
			run();
		},
		warn: (text, detail) => void warnings.push(`${text} ${String(detail)}`),
		...over
	});
	return { uploader, sent, warnings, state, send, synced: t.synced, rewatch: () => rewatch() };
}

beforeEach(() => vi.useFakeTimers());
afterEach(() => {
	vi.clearAllTimers();
	vi.useRealTimers();
});

describe('uploader timing', () => {
	it('450 rows go as 200, 200 and 50 back to back, oldest first; the next tick comes 5 s later', async () => {
		const rows = Array.from({ length: 450 }, (_, i) => runRow(i + 1, { ts: 5000 - i }));
		const r = rig(rows);
		r.uploader.init();
		await vi.advanceTimersByTimeAsync(4999);
		expect(r.sent).toEqual([]);
		for (let i = 0; i < 3; i++) await vi.advanceTimersByTimeAsync(1);
		expect(r.sent.map((b) => b.length)).toEqual([200, 200, 50]);
		expect(r.sent[0]![0]).toBe('r450');
		await vi.advanceTimersByTimeAsync(4990);
		expect(r.send).toHaveBeenCalledTimes(3);
		expect(r.synced.size).toBe(450);
	});

	it('one unmappable row is skipped and reported once, never holding up the rows behind it', async () => {
		const rows = [runRow(1, { ts: 1 }), runRow(2, { ts: 'soon' }), runRow(3, { ts: 3, source_detail: '{broken' }), runRow(4, { ts: 4 })];
		const r = rig(rows);
		r.uploader.init();
		await vi.advanceTimersByTimeAsync(5000);
		expect(r.sent).toEqual([['r1', 'r4']]);
		expect(r.warnings.length).toBe(2);
		expect(r.warnings[0]).toMatch(/^request history upload failed: row 2 skipped: /);
		rows.push(runRow(5, { ts: 0 }));
		await vi.advanceTimersByTimeAsync(20_000);
		expect(r.sent).toEqual([['r1', 'r4'], ['r5']]);
		expect(r.warnings.length).toBe(2);
		expect([...r.synced].sort()).toEqual([1, 4, 5]);
	});

	it('backs off 10, 20, 40 s after failures and returns to 5 s after a success', async () => {
		const r = rig([runRow(1)]);
		r.send.mockImplementation(async () => {
			throw 'request failed: connection refused';
		});
		r.uploader.init();
		await vi.advanceTimersByTimeAsync(5000 + 10_000 + 20_000);
		expect(r.send).toHaveBeenCalledTimes(3);
		expect(r.warnings[0]).toBe('request history upload failed: request failed: connection refused');
		expect(r.synced.size).toBe(0);
		r.send.mockImplementation(async () => {});
		await vi.advanceTimersByTimeAsync(39_999);
		expect(r.send).toHaveBeenCalledTimes(3);
		await vi.advanceTimersByTimeAsync(1);
		expect(r.send).toHaveBeenCalledTimes(4);
		expect(r.synced.size).toBe(1);
	});

	it.each([
		['the setting off', { enabled: false }],
		['disconnected', { connected: false }],
		['no project', { folder: null }]
	])('sends nothing with %s', async (_, over) => {
		const r = rig([runRow(1)]);
		Object.assign(r.state, over);
		r.uploader.init();
		await vi.advanceTimersByTimeAsync(60_000);
		expect(r.send).not.toHaveBeenCalled();
	});

	it('an unlinked folder uploads nothing until the folder is opened again after linking', async () => {
		let binding: { remoteWorkspaceId: string } | null = null;
		const r = rig([runRow(1)], { getBinding: async () => binding });
		r.uploader.init();
		await vi.advanceTimersByTimeAsync(30_000);
		binding = { remoteWorkspaceId: 'w1' };
		await vi.advanceTimersByTimeAsync(30_000);
		expect(r.send).not.toHaveBeenCalled();
		r.state.folder = '/q';
		r.rewatch();
		r.state.folder = '/p';
		r.rewatch();
		await vi.advanceTimersByTimeAsync(5000);
		expect(r.send).toHaveBeenCalledWith('w1', expect.any(Array));
	});

	it("does not send one project's rows under another's workspace", async () => {
		const r = rig([runRow(1)]);
		r.uploader.init();
		(r.uploader as unknown as { deps: UploaderDeps }).deps.database = async () => {
			r.state.folder = '/other';
			return { select: async () => [], execute: async () => null };
		};
		await vi.advanceTimersByTimeAsync(5000);
		expect(r.send).not.toHaveBeenCalled();
		expect(r.synced.size).toBe(0);
	});
});

describe('row mapping', () => {
	it.each<[string, SqlRow, Record<string, unknown>]>([
		['no response, no protocol or source', { status: 0, protocol: null, source: null }, { status: null, protocol: 'http', source: 'unknown' }],
		['a port other than the default', { url: 'https://api.example:8443/x' }, { host: 'api.example:8443' }],
		['the default port', { url: 'https://api.example:443/x' }, { host: 'api.example' }],
		['an unresolved variable', { url: '{{baseUrl}}/x' }, { host: '' }],
		['the epoch', { ts: 0 }, { occurredAt: '1970-01-01T00:00:00.000Z' }],
		['a source detail', { source_detail: '{"chain":"c"}', error: 'e', request_bytes: 3 }, { sourceDetail: { chain: 'c' }, error: 'e', requestBytes: 3 }]
	])('a run: %s', (_, over, expected) => {
		expect(mapRun(runRow(1, over))).toMatchObject(expected);
	});

	it('a run leaves out null optional keys, keeps the key order and never reads a body', () => {
		const mapped = mapRun(runRow(1, { body_snippet: 'secret', request_json: '{}' }));
		expect(Object.keys(mapped)).toEqual(['requestName', 'method', 'protocol', 'host', 'url', 'status', 'durationMs', 'source', 'occurredAt']);
	});

	it('a chain run and a drift finding', () => {
		const nodes = [{ id: 'a', kind: 'request', durationMs: 1, retried: false, skipped: false }];
		expect(mapChainRun({ id: 1, ts: 0, chain_name: 'c', success: 0, duration_ms: 9, nodes: JSON.stringify(nodes), error: null })).toEqual({
			chainName: 'c',
			success: false,
			durationMs: 9,
			nodes,
			occurredAt: '1970-01-01T00:00:00.000Z'
		});
		expect(() => mapChainRun({ id: 1, ts: 0, nodes: 'not json' })).toThrow(/nodes/);
		const finding = { id: 1, ts: 0, provider_name: 'P', method: 'GET', path: '/a', status: 200, kind: 'missing', field_path: 'x', expected: null, actual: null };
		expect(mapDrift(finding)).toEqual({ providerName: 'P', method: 'GET', path: '/a', status: 200, kind: 'missing', fieldPath: 'x', occurredAt: '1970-01-01T00:00:00.000Z' });
	});
});
