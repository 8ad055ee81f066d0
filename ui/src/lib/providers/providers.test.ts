import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { FakeNative } from '$lib/ipc/fake';
import { KeyValueFile } from '$lib/ipc';
import { ApiProviderStore, chooseStems, fileSlug, type ApiProvider } from './providers.svelte';

let native: FakeNative;
let disk: Map<string, unknown>;
let purged: string[];

const provider = (id: string, name: string) => ({ id, name, url: 'http://127.0.0.1:1/spec.yaml' }) as ApiProvider;

beforeEach(() => {
	vi.useFakeTimers();
	native = new FakeNative().withStores();
	disk = new Map();
	purged = [];
	native.on('providers_list', () => [...disk].map(([stem, config]) => ({ stem, config })));
	native.on('provider_write', ({ stem, config }) => void disk.set(String(stem), config));
	native.on('provider_delete', ({ stem }) => void disk.delete(String(stem)));
	native.on('resolve_spec', () => ({ spec: { endpoints: [{ path: '/a' }], tags: [], servers: [], warnings: [] }, document: {} }));
});
afterEach(() => {
	vi.useRealTimers();
	native.uninstall();
});

const store = () =>
	new ApiProviderStore({ file: new KeyValueFile('settings.json', { autoSave: true }), purge: async (id) => void purged.push(id) });

describe('provider stems', () => {
	it.each([
		['a clash takes the id suffix', [provider('11111111-aaaa', 'Orders'), provider('22222222-bbbb', 'Orders')], new Map(), ['Orders', 'Orders-22222222']],
		['a name without letters or digits', [provider('33333333-cccc', '日本')], new Map(), ['provider-33333333']],
		['an earlier stem that still fits stays', [provider('11111111-aaaa', 'Orders'), provider('22222222-bbbb', 'Orders')], new Map([['11111111-aaaa', 'Orders-11111111']]), ['Orders-11111111', 'Orders']],
		['an earlier stem of another name goes', [provider('11111111-aaaa', 'New name')], new Map([['11111111-aaaa', 'Old']]), ['New-name']]
	])('%s', (_label, providers, previous, expected) => {
		expect([...chooseStems(providers, previous).values()]).toEqual(expected);
	});
});

describe('provider store', () => {
	it('writes the renamed file before deleting the old stem, and fills a missing id from the stem', async () => {
		disk.set('Orders', { name: 'Orders', url: 'http://127.0.0.1:1/o.yaml' });
		const s = store();
		await s.loadForProject('p1', '/proj');
		expect(s.providers[0]!.id).toBe('Orders');
		native.calls.length = 0;
		await s.rename('Orders', 'Billing');
		const order = native.calls.filter((c) => c.cmd.startsWith('provider_')).map((c) => `${c.cmd} ${String(c.args.stem)}`);
		expect(order).toEqual(['provider_write Billing', 'provider_delete Orders']);
		expect(disk.get('Billing')).toEqual({ id: 'Orders', name: 'Billing', url: 'http://127.0.0.1:1/o.yaml' });
		s.clear();
	});

	it('migrates the settings list into files when the folder has none', async () => {
		const file = new KeyValueFile('settings.json', { autoSave: true });
		await file.set('apiProviders:p1', [{ id: 'abcdefgh-1', name: 'Pets', url: 'http://127.0.0.1:1/p.yaml' }]);
		const s = new ApiProviderStore({ file });
		await s.loadForProject('p1', '/proj');
		await s.save();
		expect([...disk.keys()]).toEqual(['Pets']);
		expect(await file.get('apiProviders:p1')).toBeUndefined();
		s.clear();
	});

	it('purges a provider missing from two reloads in a row, and a return clears the mark', async () => {
		disk.set('a', { id: 'a', name: 'A', url: 'http://127.0.0.1:1/a.yaml' });
		disk.set('b', { id: 'b', name: 'B', url: 'http://127.0.0.1:1/b.yaml' });
		const s = store();
		await s.loadForProject('p1', '/proj');
		const b = disk.get('b');
		disk.delete('b');
		await s.reloadFromDisk();
		expect(s.providers.map((p) => p.id)).toEqual(['a']);
		expect(purged).toEqual([]);
		disk.set('b', b);
		await s.reloadFromDisk();
		disk.delete('b');
		await s.reloadFromDisk();
		expect(purged).toEqual([]);
		await s.reloadFromDisk();
		expect(purged).toEqual(['b']);
		s.clear();
	});

	it('a reload keeps the later of two files with one id and clears keys the file dropped', async () => {
		disk.set('a', { id: 'x', name: 'A', url: 'http://127.0.0.1:1/a.yaml', pollMs: 5000 });
		const s = store();
		await s.loadForProject('p1', '/proj');
		disk.set('a', { id: 'x', name: 'A', url: 'http://127.0.0.1:1/a.yaml' });
		disk.set('z', { id: 'x', name: 'Z', url: 'http://127.0.0.1:1/a.yaml' });
		await s.reloadFromDisk();
		expect(s.providers.map((p) => [p.name, p.pollMs])).toEqual([['Z', undefined]]);
		expect(s.stems.get('x')).toBe('z');
		s.clear();
	});

	it('a URL provider refreshes on each tick of its own interval', async () => {
		const s = store();
		const p = await s.add(' http://127.0.0.1:1/spec.yaml ');
		await s.setPollMs(p.id, 5000);
		await vi.advanceTimersByTimeAsync(0);
		const before = native.argsOf('resolve_spec').length;
		await vi.advanceTimersByTimeAsync(10_000);
		expect(native.argsOf('resolve_spec').length - before).toBe(2);
		expect(s.get(p.id)).toMatchObject({ name: '127.0.0.1:1', status: 'online', endpoints: [{ path: '/a' }] });
		s.clear();
	});
});

describe('provider files keep the names they were read under', () => {
	// File names as the native commands make them: the slug of the stem, ".yml" kept when only it exists.
	let files: Map<string, unknown>;
	beforeEach(() => {
		files = new Map();
		native.on('providers_list', () => [...files].map(([file, config]) => ({ stem: file.replace(/\.ya?ml$/, ''), config })));
		native.on('provider_write', ({ stem, config }) => {
			const name = fileSlug(String(stem));
			files.set(!files.has(`${name}.yaml`) && files.has(`${name}.yml`) ? `${name}.yml` : `${name}.yaml`, config);
		});
		native.on('provider_delete', ({ stem }) => {
			for (const ext of ['yaml', 'yml']) files.delete(`${fileSlug(String(stem))}.${ext}`);
		});
	});

	it.each([
		['s.yml named after its stem', 's.yml', { id: 's1', name: 's', url: 'http://127.0.0.1:1/s.yaml' }, ['s.yml']],
		['a hand-made file with another name', 'petstore.yml', { id: 'p1', name: 'Petstore API', url: 'http://127.0.0.1:1/p.yaml' }, ['petstore.yml']],
		['a stem the native side cannot write is saved beside it under its slug', 'my api.yaml', { id: 'm1', name: 'my api', url: 'http://127.0.0.1:1/m.yaml' }, ['my api.yaml', 'my-api.yaml']]
	])('%s', async (_label, file, config, expected) => {
		files.set(file, config);
		const s = store();
		await s.loadForProject('p1', '/proj');
		for (let round = 0; round < 2; round++) {
			await s.save();
			expect([...files.keys()].sort()).toEqual(expected);
		}
		s.clear();
	});

	it('a renamed provider leaves its .yml file for the new stem', async () => {
		files.set('s.yml', { id: 's1', name: 's', url: 'http://127.0.0.1:1/s.yaml' });
		const s = store();
		await s.loadForProject('p1', '/proj');
		await s.rename('s1', 'Shop');
		expect([...files.keys()]).toEqual(['Shop.yaml']);
		s.clear();
	});
});
