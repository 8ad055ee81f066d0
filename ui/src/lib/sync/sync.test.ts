import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { FakeNative } from '$lib/ipc/fake';
import { ApiProviderStore } from '$lib/providers/providers.svelte';
import { RouteMatchersStore } from '$lib/routes/matchers.svelte';
import { KeyValueFile } from '$lib/ipc';
import { reloadDocuments, type DocumentStores } from './documents';
import {
	conflictBody,
	syncIndicator,
	SyncStore,
	type ConflictItem,
	type PullResult,
	type PushResult,
	type SyncDeps
} from './sync.svelte';

const conflict = (name: string, operation = 'push', kind = 'collection'): ConflictItem => ({ operation, kind, name, serverVersion: 3 });
const pushed = (over: Partial<PushResult> = {}): PushResult => ({ uploaded: [], unchanged: [], deleted: [], conflicts: [], ...over });
const pulled = (over: Partial<PullResult> = {}): PullResult => ({ downloaded: [], unchanged: [], removed: [], conflicts: [], ...over });

interface Rig {
	store: SyncStore;
	log: string[];
	notices: string[];
	reloads: string[];
	state: { folder: string | null; connected: boolean; autoSync: boolean };
	push: ReturnType<typeof vi.fn>;
	pull: ReturnType<typeof vi.fn>;
	changed: () => void;
	focus: () => void;
	rewatch: () => void;
}

function rig(over: Partial<SyncDeps> = {}): Rig {
	const log: string[] = [];
	const notices: string[] = [];
	const reloads: string[] = [];
	const state = { folder: '/p' as string | null, connected: true, autoSync: true };
	let changed = () => {};
	let focus = () => {};
	let rewatch = () => {};
	const push = vi.fn(async () => {
		log.push('push');
		return pushed();
	});
	const pull = vi.fn(async () => {
		log.push('pull');
		return pulled();
	});
	const store = new SyncStore({
		push,
		pull,
		pullDocument: async (_dir, kind, name) => (log.push(`take ${kind}/${name}`), { action: 'downloaded', version: 4 }),
		overwriteDocument: async (_dir, kind, name) => void log.push(`keep ${kind}/${name}`),
		deleteRemoteDocument: async (_dir, kind, name) => void log.push(`delete ${kind}/${name}`),
		getBinding: async () => ({ remoteWorkspaceId: 'w', remoteWorkspaceName: 'W' }),
		folder: () => state.folder,
		connected: () => state.connected,
		autoSync: () => state.autoSync,
		reload: async (dir) => void reloads.push(dir),
		notifyConflict: (title, body) => void notices.push(`${title}: ${body}`),
		onDocumentsChanged: (listener) => (changed = listener),
		onFocus: (listener) => (focus = listener),
		watch: (_read, run) => {
			rewatch = run;
			run();
		},
		warn: () => {},
		now: () => Date.now(),
		...over
	});
	return { store, log, notices, reloads, state, push, pull, changed: () => changed(), focus: () => focus(), rewatch: () => rewatch() };
}

/** A started store after its first cycle, with the log emptied. */
async function started(over: Partial<SyncDeps> = {}): Promise<Rig> {
	const r = rig(over);
	r.store.init();
	await vi.advanceTimersByTimeAsync(0);
	expect(r.log).toEqual(['push', 'pull']);
	r.log.length = 0;
	return r;
}

beforeEach(() => vi.useFakeTimers());
afterEach(() => {
	vi.clearAllTimers();
	vi.useRealTimers();
});

describe('auto-sync', () => {
	it('five saves a second apart give one push, 3 s after the last', async () => {
		const r = await started();
		for (let i = 0; i < 5; i++) {
			r.changed();
			await vi.advanceTimersByTimeAsync(1000);
		}
		await vi.advanceTimersByTimeAsync(1999);
		expect(r.log).toEqual([]);
		await vi.advanceTimersByTimeAsync(1);
		expect(r.log).toEqual(['push']);
		await vi.advanceTimersByTimeAsync(10_000);
		expect(r.log).toEqual(['push']);
	});

	it('a cycle while a delayed push waits takes its place', async () => {
		const r = await started();
		r.changed();
		r.focus();
		await vi.advanceTimersByTimeAsync(5000);
		expect(r.log).toEqual(['push', 'pull']);
	});

	it('runs a cycle every minute and on focus, and nothing with auto-sync off or without a binding', async () => {
		const r = await started();
		await vi.advanceTimersByTimeAsync(60_000);
		expect(r.log).toEqual(['push', 'pull']);
		r.state.autoSync = false;
		r.focus();
		r.changed();
		await vi.advanceTimersByTimeAsync(60_000);
		expect(r.log).toEqual(['push', 'pull']);
		r.state.autoSync = true;
		const unbound = rig({ getBinding: async () => null });
		unbound.store.init();
		await vi.advanceTimersByTimeAsync(0);
		expect(unbound.store.bound).toBe(false);
		unbound.focus();
		await vi.advanceTimersByTimeAsync(60_000);
		expect(unbound.log).toEqual([]);
	});

	it.each([
		['request failed: connection refused', 'offline', 0],
		['500 Internal Server Error: boom', 'idle', 2]
	])('a failure "%s" sets %s and the minute cycle runs %i commands', async (text, status, next) => {
		const r = await started();
		r.push.mockImplementationOnce(async () => {
			throw text;
		});
		r.pull.mockImplementationOnce(async () => {
			throw text;
		});
		r.focus();
		await vi.advanceTimersByTimeAsync(0);
		expect(r.store.status).toBe(status);
		r.log.length = 0;
		await vi.advanceTimersByTimeAsync(60_000);
		expect(r.log.length).toBe(next);
	});

	it('switching folder empties the conflicts and sets idle before the binding is known', async () => {
		let answer: (v: unknown) => void = () => {};
		const r = await started();
		r.pull.mockImplementationOnce(async () => pulled({ conflicts: [conflict('orders', 'pull')] }));
		await r.store.pull();
		expect(r.store.conflicts.length).toBe(1);
		const binding = new Promise((resolve) => (answer = resolve));
		(r.store as unknown as { deps: SyncDeps }).deps.getBinding = () => binding;
		r.state.folder = '/q';
		r.rewatch();
		expect(r.store.conflicts).toEqual([]);
		expect(r.store.status).toBe('idle');
		answer({ remoteWorkspaceId: 'w2' });
		await vi.advanceTimersByTimeAsync(0);
		expect(r.store.bound).toBe(true);
	});
});

describe('manual operations', () => {
	it('fail with "no open project" without a folder and leave the status', async () => {
		const r = await started();
		r.state.folder = null;
		for (const run of [() => r.store.push(), () => r.store.pull(), () => r.store.takeRemote('collection', 'a'), () => r.store.keepLocal('collection', 'a')]) {
			await expect(run()).rejects.toThrow('no open project');
		}
		expect(r.store.status).toBe('synced');
	});

	it('a pull with a delayed push waiting pushes first, and a failing push does not stop it', async () => {
		const r = await started();
		r.push.mockImplementationOnce(async () => {
			r.log.push('push');
			throw 'server returned 502 Bad Gateway';
		});
		r.changed();
		const result = await r.store.pull();
		expect(r.log).toEqual(['push', 'pull']);
		expect(result.downloaded).toEqual([]);
		await vi.advanceTimersByTimeAsync(5000);
		expect(r.log).toEqual(['push', 'pull']);
	});

	it('pass errors to the caller and keep the queue going', async () => {
		const r = await started();
		r.push.mockImplementationOnce(async () => {
			throw 'server returned 500 Internal Server Error';
		});
		await expect(r.store.push()).rejects.toBe('server returned 500 Internal Server Error');
		await expect(r.store.push()).resolves.toEqual(pushed());
	});

	it('run one at a time through the queue', async () => {
		let release: () => void = () => {};
		const r = await started();
		r.push.mockImplementationOnce(() => new Promise<PushResult>((resolve) => (release = () => resolve(pushed()))));
		const first = r.store.push();
		const second = r.store.keepLocal('collection', 'a');
		await vi.advanceTimersByTimeAsync(0);
		expect(r.log).toEqual([]);
		release();
		await Promise.all([first, second]);
		expect(r.log).toEqual(['keep collection/a']);
	});

	it('resolutions drop the conflict; taking the remote side reloads the stores', async () => {
		const r = await started();
		r.pull.mockImplementationOnce(async () => pulled({ conflicts: [conflict('a', 'pull'), conflict('b', 'remote-delete'), conflict('c', 'pull')] }));
		await r.store.pull();
		expect(await r.store.takeRemote('collection', 'a')).toEqual({ action: 'downloaded', version: 4 });
		await r.store.keepLocal('collection', 'b');
		expect(r.store.conflicts.map((c) => c.name)).toEqual(['c']);
		expect(r.reloads).toEqual(['/p']);
	});
});

describe('conflicts', () => {
	it('the same conflict in three cycles notifies once; a new one notifies for itself', async () => {
		const r = await started();
		r.push.mockImplementation(async () => pushed({ conflicts: [conflict('orders')] }));
		for (let i = 0; i < 3; i++) await r.store.syncNow();
		expect(r.notices).toEqual([
			'Cloud sync conflict: "orders" was changed both here and in the cloud. Open Morvane to choose which to keep.'
		]);
		r.push.mockImplementation(async () => pushed({ conflicts: [conflict('orders'), conflict('users')] }));
		await r.store.syncNow();
		expect(r.notices.length).toBe(2);
		expect(r.notices[1]).toContain('"users" was');
	});

	it.each([
		[[conflict('orders')], '"orders" was changed both here and in the cloud. Open Morvane to choose which to keep.'],
		[[conflict('a'), conflict('b')], '2 documents were changed both here and in the cloud. Open Morvane to choose which to keep.']
	])('the notification body for %j', (fresh, body) => {
		expect(conflictBody(fresh)).toBe(body);
	});

	it('a push replaces earlier push and delete conflicts and any of a reported key, and keeps pull ones', async () => {
		const r = await started();
		r.pull.mockImplementationOnce(async () => pulled({ conflicts: [conflict('orders', 'pull'), conflict('users', 'remote-delete')] }));
		await r.store.pull();
		r.push.mockImplementationOnce(async () => pushed({ conflicts: [conflict('orders', 'push'), conflict('pets', 'delete')] }));
		await r.store.push();
		expect(r.store.conflicts.map((c) => `${c.operation} ${c.name}`)).toEqual(['remote-delete users', 'push orders', 'delete pets']);
		await r.store.push();
		expect(r.store.conflicts.map((c) => `${c.operation} ${c.name}`)).toEqual(['remote-delete users']);
	});

	it('lists a document once however often one reply names it, as the Cloud view keys its rows by kind and name', async () => {
		const r = await started();
		r.pull.mockImplementationOnce(async () => pulled({ conflicts: [conflict('orders', 'pull'), conflict('orders', 'remote-delete')] }));
		await r.store.pull();
		expect(r.store.conflicts.map((c) => `${c.operation} ${c.name}`)).toEqual(['pull orders']);
	});
});

describe('skipped documents and notices', () => {
	it('each step replaces what it skipped before, and the pull carries its notice until the next pull', async () => {
		const r = await started();
		const skip = (name: string) => ({ kind: 'collection', name, reason: `why ${name}` });
		r.push.mockImplementationOnce(async () => pushed({ skipped: [skip('my doc')] }));
		r.pull.mockImplementationOnce(async () => pulled({ skipped: [skip('x.y')], notice: 'the remote workspace lists no documents; nothing was removed' }));
		await r.store.push();
		await r.store.pull();
		expect(r.store.skipped.map((d) => `${d.step} ${d.name} ${d.reason}`)).toEqual(['push my doc why my doc', 'pull x.y why x.y']);
		expect(r.store.notice).toBe('the remote workspace lists no documents; nothing was removed');
		await r.store.push();
		await r.store.pull();
		expect(r.store.skipped).toEqual([]);
		expect(r.store.notice).toBeNull();
	});

	it('lists a document once however often a step reports it, as the Cloud view keys its rows by step, kind and name', async () => {
		const r = await started();
		// Two files with one stem (`my doc.yaml`, `my doc.yml`), or a listing that names one document twice.
		const skip = { kind: 'request', name: 'my doc', reason: 'why' };
		r.push.mockImplementationOnce(async () => pushed({ skipped: [skip, { ...skip }] }));
		r.pull.mockImplementationOnce(async () => pulled({ skipped: [skip, { ...skip }] }));
		await r.store.push();
		await r.store.pull();
		expect(r.store.skipped.map((d) => `${d.step}:${d.kind}/${d.name}`)).toEqual(['push:request/my doc', 'pull:request/my doc']);
	});
});

describe('reload after a pull', () => {
	it.each([
		['a download', pulled({ downloaded: ['orders'] }), ['/p']],
		['a removal', pulled({ removed: ['orders'] }), ['/p']],
		['only unchanged documents', pulled({ unchanged: ['orders'] }), []]
	])('%s', async (_, reply, reloads) => {
		const r = await started();
		r.pull.mockImplementationOnce(async () => reply);
		await r.store.pull();
		expect(r.reloads).toEqual(reloads);
	});

	describe('of the document stores', () => {
		let native: FakeNative;
		let providers: Record<string, unknown>;
		let matchers: unknown[];
		let log: string[];
		let authUnsaved: boolean;
		const stores = (dirty: boolean, chainDirty = false): DocumentStores => ({
			collections: { dirty, openWorkspace: async (f) => void log.push(`open ${f}`) },
			chains: { dirty: chainDirty, loadForProject: async (f) => void log.push(`chains ${f}`) },
			authProviders: { unsaved: () => authUnsaved, loadForProject: async (f) => void log.push(`auth ${f}`) },
			routeMatchers: matcherStore,
			apiProviders: providerStore
		});
		let providerStore: ApiProviderStore;
		let matcherStore: RouteMatchersStore;

		beforeEach(async () => {
			native = new FakeNative().withStores();
			log = [];
			authUnsaved = false;
			providers = { orders: { id: 'o', name: 'Orders', url: 'http://127.0.0.1:1/a.yaml' } };
			matchers = [{ name: 'edge', kind: 'kong', config: 'old' }];
			native.on('providers_list', () => Object.entries(providers).map(([stem, config]) => ({ stem, config })));
			native.on('resolve_spec', () => ({ spec: { endpoints: [], tags: [], servers: [], warnings: [] }, document: {} }));
			native.on('route_matchers_list', () => matchers);
			providerStore = new ApiProviderStore({ file: new KeyValueFile('settings.json', { autoSave: true }) });
			matcherStore = new RouteMatchersStore(() => {});
			await providerStore.loadForProject('p1', '/p');
			await matcherStore.loadForProject('/p');
		});
		afterEach(() => {
			providerStore.clear();
			native.uninstall();
		});

		it('a pull that downloaded a provider and a route matcher shows both changed', async () => {
			const r = await started({ reload: (dir) => reloadDocuments(stores(false), dir) });
			providers = { orders: { id: 'o', name: 'Orders v2', url: 'http://127.0.0.1:1/a.yaml' } };
			matchers = [{ name: 'edge', kind: 'kong', config: 'new' }];
			r.pull.mockImplementationOnce(async () => pulled({ downloaded: ['Orders v2', 'edge'] }));
			await r.store.pull();
			expect(providerStore.providers.map((p) => p.name)).toEqual(['Orders v2']);
			expect(matcherStore.matchers).toEqual([{ name: 'edge', kind: 'kong', config: 'new' }]);
			expect(log).toEqual(['open /p', 'chains /p', 'auth /p']);
		});

		it('an unsaved chain draft, auth provider or route matcher stays while the rest reloads', async () => {
			await reloadDocuments(stores(false, true), '/p');
			expect(log).toEqual(['open /p', 'auth /p']);
			log = [];
			authUnsaved = true;
			matcherStore.unsaved = () => true;
			matcherStore.select('edge');
			matchers = [{ name: 'edge', kind: 'kong', config: 'new' }];
			await reloadDocuments(stores(false), '/p');
			expect(log).toEqual(['open /p', 'chains /p']);
			expect([matcherStore.selectedName, matcherStore.matchers[0]?.config]).toEqual(['edge', 'old']);
		});

		it('unsaved edits in the open collection reload nothing', async () => {
			providers = {};
			await reloadDocuments(stores(true), '/p');
			expect(log).toEqual([]);
			expect(providerStore.providers.map((p) => p.name)).toEqual(['Orders']);
		});
	});
});

describe('sync indicator', () => {
	it.each([
		['idle', 2, '2 conflicts'],
		['synced', 1, '1 conflict'],
		['syncing', 0, 'syncing…'],
		['offline', 0, 'offline'],
		['synced', 0, 'synced'],
		['idle', 0, 'sync']
	] as const)('%s with %i conflicts reads %s', (status, n, text) => {
		expect(syncIndicator(status, n).text).toBe(text);
	});
});
