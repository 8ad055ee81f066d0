import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import { changedSinceReadError, collectionWriter, fakeStamps, FakeNative } from '$lib/ipc/fake';
import { KeyValueFile } from '$lib/ipc';
import { EnvironmentsStore } from '$lib/env/environments.svelte';
import { CollectionsStore, RequestChangedOnDisk, RequestGoneFromFile, type Collection } from './collections.svelte';

let native: FakeNative;
const stampOf = fakeStamps();
let files: Map<string, Collection>;
/** Files that are there but do not read as a collection, with the reader's reason. */
let broken: Map<string, string>;
beforeEach(() => {
	broken = new Map();
	native = new FakeNative();
	files = new Map([['/w/users.yaml', { name: 'Users', requests: [{ name: 'List', method: 'GET', url: '/u' }] }]]);
	native.on('list_collections', () => [...files].map(([path, c]) => ({ path, name: c.name })));
	native.on('read_collection', ({ path, stamped }) => {
		const c = files.get(String(path));
		if (broken.has(String(path))) throw `invalid collection ${String(path)}: ${broken.get(String(path))}`;
		if (!c) throw `cannot read ${String(path)}: missing`;
		return stamped ? { collection: structuredClone(c), stamp: stampOf(c) } : structuredClone(c);
	});
	native.on('write_collection', collectionWriter(files, stampOf));
});
afterEach(() => native.uninstall());

async function opened() {
	const store = new CollectionsStore();
	await store.openWorkspace('/w');
	return store;
}

describe('collections', () => {
	it('saves a batch of requests with one write and one pre-write call', async () => {
		const store = await opened();
		const seen: [number, number | undefined][] = [];
		store.beforeWrite = (c, _path, importedFrom) => void seen.push([c.requests!.length, importedFrom]);
		const writes: string[] = [];
		native.on('write_collection', ({ workspaceDir, name, collection }) => {
			const path = `${String(workspaceDir)}/${String(name)}`;
			writes.push(path);
			files.set(path, collection as Collection);
		});
		const batch = [1, 2, 3].map((n) => ({ name: `R${n}`, method: 'GET' as const, url: `/r/${n}` }));
		expect(await store.saveRequests(batch)).toEqual({ collectionPath: '/w/requests.yaml' });
		expect(writes).toEqual(['/w/requests.yaml']);
		expect(seen).toEqual([[3, 0]]);
		expect(files.get('/w/requests.yaml')!.requests!.map((r) => r.name)).toEqual(['R1', 'R2', 'R3']);
		// The next import's hook is told where its own requests begin.
		await store.saveRequests(batch.slice(0, 1));
		expect(seen.at(-1)).toEqual([4, 3]);
	});

	it('hands the whole collection to the pre-write hook with its path', async () => {
		const store = await opened();
		const seen: [string, string][] = [];
		store.beforeWrite = (c, path) => void seen.push([c.requests!.at(-1)!.name, path]);
		await store.saveRequest({ name: 'New', method: 'GET', url: '' }, undefined, '/w/users.yaml');
		expect(seen).toEqual([['New', '/w/users.yaml']]);
	});

	it('replaces the request at its index in its own collection', async () => {
		const store = await opened();
		const source = await store.saveRequest({ name: 'List all', method: 'GET', url: '/u' }, { collectionPath: '/w/users.yaml', index: 0 });
		expect(source).toEqual({ collectionPath: '/w/users.yaml', index: 0, name: 'List all' });
		expect(files.get('/w/users.yaml')!.requests!.map((r) => r.name)).toEqual(['List all']);
	});

	it('appends a new request to the target collection, else to requests.yaml of the workspace', async () => {
		const store = await opened();
		expect(await store.saveRequest({ name: 'New', method: 'GET', url: '' }, undefined, '/w/users.yaml')).toEqual({
			collectionPath: '/w/users.yaml',
			index: 1,
			name: 'New'
		});
		const fresh = await opened();
		expect(await fresh.saveRequest({ name: 'Other', method: 'GET', url: '' })).toEqual({ collectionPath: '/w/requests.yaml', index: 0, name: 'Other' });
		expect(fresh.collections.map((c) => c.path)).toEqual(['/w/users.yaml', '/w/requests.yaml']);
		expect(files.get('/w/requests.yaml')).toEqual({ formatVersion: 2, name: 'requests', requests: [{ name: 'Other', method: 'GET', url: '' }] });
	});

	it('never replaces a request that changed in its file since the tab took its copy', async () => {
		const source = { collectionPath: '/w/users.yaml', index: 0 };
		const taken = { name: 'List', method: 'GET', url: '/u' };
		const cases: [string, string | undefined, boolean][] = [
			['no copy to compare', undefined, true],
			['the same request', JSON.stringify(taken), true],
			// The file leaves out empty maps and nulls, and keeps its own key order.
			['only empty values and key order differ', JSON.stringify({ url: '/u', headers: {}, auth: null, method: 'GET', name: 'List' }), true],
			['changed since', JSON.stringify({ ...taken, url: '/old' }), false]
		];
		for (const [label, base, saves] of cases) {
			files.set('/w/users.yaml', { name: 'Users', requests: [{ ...taken }] });
			const store = await opened();
			const saving = store.saveRequest({ name: 'List', method: 'POST', url: '/u' }, source, undefined, base);
			if (saves) await expect(saving, label).resolves.toEqual({ ...source, name: 'List' });
			else await expect(saving, label).rejects.toThrow(RequestChangedOnDisk);
			expect(files.get('/w/users.yaml')!.requests![0]!.method, label).toBe(saves ? 'POST' : 'GET');
		}
	});

	it('saves into the file as it is now, finding the tab\'s own request there by its name', async () => {
		const store = await opened();
		const list = { name: 'List', method: 'GET', url: '/u' } as const;
		const other = { name: 'Other', method: 'GET', url: '/o' } as const;
		const cases: { label: string; onDisk: Collection; saved?: string[]; index?: number }[] = [
			{ label: 'a hand edit elsewhere', onDisk: { name: 'People', environments: [{ name: 'dev' }], requests: [list, { name: 'Pulled', method: 'GET', url: '' }] }, saved: ['List all', 'Pulled'], index: 0 },
			{ label: 'requests inserted before it', onDisk: { name: 'Users', requests: [{ name: 'Create', method: 'POST', url: '' }, other, list] }, saved: ['Create', 'Other', 'List all'], index: 2 },
			// What the page has loaded names another request at the tab's index: the tab's own name holds.
			{ label: 'removed, another now at its index', onDisk: { name: 'Users', requests: [other] } },
			{ label: 'renamed there', onDisk: { name: 'Users', requests: [{ ...list, name: 'Renamed' }] } }
		];
		for (const c of cases) {
			store.loaded['/w/users.yaml'] = structuredClone(c.onDisk);
			files.set('/w/users.yaml', structuredClone(c.onDisk));
			const saving = store.saveRequest({ ...list, name: 'List all' }, { collectionPath: '/w/users.yaml', index: 0, name: 'List' }, undefined, JSON.stringify(list));
			if (c.saved === undefined) {
				await expect(saving, c.label).rejects.toThrow(RequestGoneFromFile);
				await expect(saving, c.label).rejects.toThrow('"List" is no longer in users.yaml (a pull or another editor removed or renamed it)');
				expect(files.get('/w/users.yaml'), c.label).toEqual(c.onDisk);
				continue;
			}
			expect(await saving, c.label).toEqual({ collectionPath: '/w/users.yaml', index: c.index, name: 'List all' });
			const written = files.get('/w/users.yaml')!;
			expect(written.requests!.map((r) => r.name), c.label).toEqual(c.saved);
			expect({ ...written, requests: undefined }, c.label).toEqual({ ...c.onDisk, requests: undefined });
		}
	});

	it('writes with the stamp of its own read, and reads again when a write landed between the two', async () => {
		const list = { name: 'List', method: 'GET', url: '/u' } as const;
		const cases: { label: string; outside: Collection; saved?: string[] }[] = [
			{ label: 'another request added', outside: { name: 'Users', requests: [list, { name: 'Theirs', method: 'GET', url: '/t' }] }, saved: ['List', 'Theirs'] },
			{ label: 'the same request changed', outside: { name: 'Users', requests: [{ ...list, url: '/theirs' }] } }
		];
		for (const c of cases) {
			files.set('/w/users.yaml', { name: 'Users', requests: [{ ...list }] });
			const store = await opened();
			const stamps: unknown[] = [];
			native.on('write_collection', ({ workspaceDir, name, collection, stamp }) => {
				const path = `${String(workspaceDir)}/${String(name)}`;
				stamps.push(stamp);
				// Another window saves between this page's read and its write.
				if (stamps.length === 1) files.set(path, structuredClone(c.outside));
				if (stamp !== stampOf(files.get(path))) throw changedSinceReadError(path);
				files.set(path, collection as Collection);
				return stampOf(collection);
			});
			const saving = store.saveRequest({ ...list, method: 'POST' }, { collectionPath: '/w/users.yaml', index: 0, name: 'List' }, undefined, JSON.stringify(list));
			if (c.saved) await expect(saving, c.label).resolves.toEqual({ collectionPath: '/w/users.yaml', index: 0, name: 'List' });
			else await expect(saving, c.label).rejects.toThrow(RequestChangedOnDisk);
			expect(stamps.every((s) => typeof s === 'string' && s.startsWith('s')), c.label).toBe(true);
			const onDisk = files.get('/w/users.yaml')!.requests!;
			expect(onDisk.map((r) => r.name), c.label).toEqual(c.saved ?? ['List']);
			expect(onDisk[0]!.method, c.label).toBe(c.saved ? 'POST' : 'GET');
		}
	});

	it('never writes over a file that does not read as a collection', async () => {
		broken.set('/w/users.yaml', 'did not find expected key at line 2 column 1');
		const store = await opened();
		await expect(store.saveRequest({ name: 'List', method: 'GET', url: '/u' }, { collectionPath: '/w/users.yaml', index: 0 })).rejects.toThrow(
			'cannot save over /w/users.yaml: did not find expected key at line 2 column 1; fix or move the file first'
		);
		await expect(store.saveRequest({ name: 'New', method: 'GET', url: '' }, undefined, '/w/users.yaml')).rejects.toThrow('cannot save over /w/users.yaml: ');
		expect(native.calls.filter((c) => c.cmd === 'write_collection')).toEqual([]);
	});

	it('refuses to save without a workspace', async () => {
		await expect(new CollectionsStore().saveRequest({ name: 'x', method: 'GET', url: '' })).rejects.toThrow('Open a folder first.');
	});

	it('keeps the files that do not load apart, each with its reason', async () => {
		native.on('list_collections', ({ unreadable }) => [
			{ path: '/w/users.yaml', name: 'Users' },
			...(unreadable ? [{ path: '/w/broken.yaml', name: 'broken.yaml', error: 'invalid collection /w/broken.yaml: bad indentation' }] : [])
		]);
		const store = await opened();
		expect(store.collections).toEqual([{ path: '/w/users.yaml', name: 'Users' }]);
		expect(store.unreadable).toEqual([{ path: '/w/broken.yaml', name: 'broken.yaml', error: 'invalid collection /w/broken.yaml: bad indentation' }]);
		store.clear();
		expect(store.unreadable).toEqual([]);
	});

	it('keeps the listing failure to show it, with no collections', async () => {
		native.on('list_collections', () => {
			throw 'Command list_collections not found';
		});
		const store = await opened();
		expect([store.collections, store.error]).toEqual([[], 'Command list_collections not found']);
	});

	it('keeps the collection the user opened when others load for an index', async () => {
		files.set('/w/orders.yaml', { name: 'Orders', requests: [] });
		const store = await opened();
		await store.loadFolder('/w/users.yaml');
		await store.loadFolder('/w/orders.yaml', { open: false });
		expect(store.openPath).toBe('/w/users.yaml');
		expect(await store.saveRequest({ name: 'New', method: 'GET', url: '' })).toEqual({ collectionPath: '/w/users.yaml', index: 1, name: 'New' });
		// Opening one already loaded for the index makes it the open one.
		await store.loadFolder('/w/orders.yaml');
		expect(store.openPath).toBe('/w/orders.yaml');
	});

	describe('environments of the open collection', () => {
		async function linked() {
			native.withStores();
			files.set('/w/shop.yaml', { name: 'Shop', environments: [{ name: 'dev', variables: { host: 'dev.local' } }, { name: 'bare' }] });
			const store = await opened();
			const envs = new EnvironmentsStore(new KeyValueFile('settings.json', { autoSave: true }));
			await envs.loadForProject('p1');
			store.onOpen = (c) => envs.setCollection(c);
			await store.loadFolder('/w/shop.yaml');
			return { store, envs };
		}

		it('offers them, uses the first with no selection, and forgets them when the workspace changes', async () => {
			const { store, envs } = await linked();
			expect(envs.options.map((o) => [o.source, o.name])).toEqual([['collection', 'dev'], ['collection', 'bare']]);
			expect([envs.collection?.name, envs.activeName, envs.activeVariables]).toEqual(['Shop', 'dev', { host: 'dev.local' }]);
			// Loading another one for an index does not change which collection's environments show.
			await store.loadFolder('/w/users.yaml', { open: false });
			expect(envs.collection?.name).toBe('Shop');
			await store.openWorkspace('/v');
			expect(envs.collection).toBeNull();
		});

		it('keeps an edit unsaved until the collection is saved, then writes it into the file as it is now', async () => {
			const { store, envs } = await linked();
			expect(envs.setVariable('token', 't1')).toEqual({ env: 'dev', source: 'collection', unsaved: true, created: false });
			envs.select({ source: 'collection', name: 'bare' });
			envs.setVariable('x', '1');
			expect(store.dirty).toBe(true);
			expect(native.calls.filter((c) => c.cmd === 'write_collection')).toEqual([]);
			// Someone adds a request to the file meanwhile: it stays.
			files.set('/w/shop.yaml', { ...files.get('/w/shop.yaml')!, requests: [{ name: 'Pulled', method: 'GET', url: '' }] });
			await store.save();
			expect(store.dirty).toBe(false);
			expect(files.get('/w/shop.yaml')).toEqual({
				name: 'Shop',
				requests: [{ name: 'Pulled', method: 'GET', url: '' }],
				environments: [
					{ name: 'dev', variables: { host: 'dev.local', token: 't1' } },
					{ name: 'bare', variables: { x: '1' } }
				]
			});
		});

		it('saves an unsaved edit with the next request saved into that collection, and not on a failed write', async () => {
			const { store, envs } = await linked();
			envs.setVariable('token', 't1');
			native.on('write_collection', () => {
				throw 'disk full';
			});
			await expect(store.saveRequest({ name: 'New', method: 'GET', url: '' })).rejects.toThrow();
			expect(store.dirty).toBe(true);
			native.on('write_collection', ({ workspaceDir, name, collection }) => void files.set(`${String(workspaceDir)}/${String(name)}`, collection as Collection));
			await store.saveRequest({ name: 'New', method: 'GET', url: '' });
			expect(store.dirty).toBe(false);
			expect(files.get('/w/shop.yaml')!.environments![0]).toEqual({ name: 'dev', variables: { host: 'dev.local', token: 't1' } });
		});
	});
});
