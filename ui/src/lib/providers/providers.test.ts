import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { FakeNative } from '$lib/ipc/fake';
import { KeyValueFile } from '$lib/ipc';
import { EDIT_DELAY_MS, EndpointOverlays } from '$lib/send/overlays';
import { ApiProviderStore, chooseStems, fileSlug, type ApiProvider } from './providers.svelte';
import { ADD_KINDS, AddProviderDialog, discoveredTitle, type KindProbes } from './addProvider.svelte';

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
	native.on('resolve_spec', () => ({ spec: { endpoints: [{ path: '/a', request: { method: 'GET', url: '{{baseUrl}}/a' } }], tags: [], servers: [], warnings: [] }, document: {} }));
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

	it("a file provider's spec is resolved and stamped with the project's folder, which bounds its references", async () => {
		native.on('spec_local_refs', () => ({ paths: ['/proj/api.yaml'], stamp: 's1' }));
		disk.set('f', { id: 'f', name: 'F', url: '/proj/api.yaml' });
		const s = store();
		await s.loadForProject('p1', '/proj');
		await vi.advanceTimersByTimeAsync(0);
		expect(native.argsOf('resolve_spec').at(-1)).toEqual({ location: '/proj/api.yaml', workspaceDir: '/proj' });
		expect(native.argsOf('spec_local_refs').at(-1)).toEqual({ location: '/proj/api.yaml', workspaceDir: '/proj' });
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

describe('OpenAPI from a file', () => {
	it.each([
		['inside the project: stored relative, read from the project', '/proj/specs/pets.yaml', 'specs/pets.yaml', '/proj/specs/pets.yaml'],
		['typed relative: read from the project', 'specs/pets.yaml', 'specs/pets.yaml', '/proj/specs/pets.yaml'],
		['outside the project: stored as chosen', '/elsewhere/pets.yaml', '/elsewhere/pets.yaml', '/elsewhere/pets.yaml']
	])('%s, and named by its title', async (_label, chosen, stored, read) => {
		native.on('resolve_spec', () => ({ spec: { endpoints: [], tags: [] }, document: { openapi: '3.0.0', info: { title: 'Pet Store', version: '1' }, paths: {} } }));
		native.on('spec_local_refs', () => ({ paths: [read], stamp: 's1' }));
		const s = store();
		await s.loadForProject('p1', '/proj');
		const p = await s.add(chosen);
		await vi.advanceTimersByTimeAsync(0);
		expect(native.argsOf('resolve_spec').map((a) => a.location)).toEqual([read]);
		expect(native.argsOf('spec_local_refs').map((a) => a.location)).toEqual([read]);
		expect(s.get(p.id)).toMatchObject({ name: 'Pet Store', url: stored, status: 'file' });
		expect([...disk.values()]).toEqual([{ id: p.id, name: 'Pet Store', url: stored }]);
		s.clear();
	});

	it('names a provider added by URL by its document\'s title too', async () => {
		native.on('resolve_spec', () => ({ spec: { endpoints: [], tags: [] }, document: { openapi: '3.0.0', info: { title: 'Pet Store', version: '1' }, paths: {} } }));
		const s = store();
		await s.loadForProject('p1', '/proj');
		const p = await s.add('http://127.0.0.1:1/spec.yaml');
		await vi.advanceTimersByTimeAsync(0);
		expect(s.get(p.id)!.name).toBe('Pet Store');
		s.clear();
	});

	it('keeps a name the user gave, and a document without a title keeps the file name', async () => {
		native.on('resolve_spec', () => ({ spec: { endpoints: [], tags: [] }, document: { openapi: '3.0.0', paths: {} } }));
		native.on('spec_local_refs', () => ({ paths: [], stamp: 's1' }));
		const s = store();
		await s.loadForProject('p1', '/proj');
		const named = await s.add('/proj/a.yaml', 'Mine');
		const untitled = await s.add('/proj/specs/b.json');
		await vi.advanceTimersByTimeAsync(0);
		expect([s.get(named.id)!.name, s.get(untitled.id)!.name]).toEqual(['Mine', 'b.json']);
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

describe('provider settings', () => {
	const written = () => disk.get('Shop') as Record<string, unknown>;

	it('each setter writes its key, and an empty value removes it', async () => {
		const s = store();
		await s.loadForProject('p1', '/proj');
		const p = await s.add('http://127.0.0.1:1/s.yaml', 'Shop');
		await s.setGroupBy(p.id, 'path');
		await s.setAuth(p.id, { provider: 'okta', rules: [{ match: ' /admin/** ', none: true, provider: 'x' }, { match: ' ', provider: 'y' }, { match: '/b', sender: 'u1' }] });
		await s.setSendSettings(p.id, { timeoutMs: 5000 });
		await s.setPublishOptions(p.id, { enabled: true, readOnly: true });
		await s.setRouteMatcher(p.id, { matcher: 'gw' });
		expect(written()).toEqual({
			id: p.id,
			name: 'Shop',
			url: 'http://127.0.0.1:1/s.yaml',
			groupBy: 'path',
			auth: { provider: 'okta', rules: [{ match: '/admin/**', none: true }, { match: '/b', sender: 'u1' }] },
			routeMatcher: { matcher: 'gw' },
			settings: { timeoutMs: 5000 },
			publish: { enabled: true, readOnly: true }
		});
		await s.setDefaultAuth(p.id, null);
		await s.setSendSettings(p.id, {});
		await s.setPublishOptions(p.id, { enabled: false, readOnly: true });
		await s.setRouteMatcher(p.id, { matcher: '' });
		await s.setGroupBy(p.id, undefined);
		expect(written()).toEqual({ id: p.id, name: 'Shop', url: 'http://127.0.0.1:1/s.yaml' });
		s.clear();
	});

	it('reconciles renamed and deleted auth providers and route matchers, saving only on a change', async () => {
		const s = store();
		await s.loadForProject('p1', '/proj');
		const p = await s.add('http://127.0.0.1:1/s.yaml', 'Shop');
		await s.setDefaultAuth(p.id, 'okta');
		await s.setRouteMatcher(p.id, { matcher: 'gw', upstream: 'http://127.0.0.1:2' });
		native.calls.length = 0;
		await s.reconcileAuthProvider('other', 'x');
		await s.reconcileRouteMatcher('other', null);
		expect(native.argsOf('provider_write')).toEqual([]);
		await s.reconcileAuthProvider('okta', 'okta2');
		await s.reconcileRouteMatcher('gw', 'gw2');
		expect(written()).toMatchObject({ auth: { provider: 'okta2', rules: [] }, routeMatcher: { matcher: 'gw2', upstream: 'http://127.0.0.1:2' } });
		await s.reconcileAuthProvider('okta2', null);
		await s.reconcileRouteMatcher('gw2', null);
		expect(written()).toEqual({ id: p.id, name: 'Shop', url: 'http://127.0.0.1:1/s.yaml' });
		s.clear();
	});
});

describe('provider refresh', () => {
	const endpoint = (path: string, summary = '') => ({
		request: { name: path, protocol: 'http', method: 'GET', url: `{{baseUrl}}${path}` },
		path,
		summary,
		parameters: [],
		responses: []
	});
	let served: unknown[];
	let versions: { id: string; version: number; endpoints: unknown[] }[];
	let cache: Map<string, unknown>;
	const specs = {
		cache: async (id: string, _url: string, document: unknown) => void cache.set(id, document),
		cached: async (id: string) => (cache.has(id) ? { document: cache.get(id) } : null),
		latestVersion: async (id: string) => versions.filter((v) => v.id === id).at(-1) ?? null,
		addVersion: async (id: string, version: number, endpoints: unknown[]) => void versions.push({ id, version, endpoints })
	};
	beforeEach(() => {
		served = [endpoint('/a')];
		versions = [];
		cache = new Map();
		native.on('resolve_spec', () => ({ spec: { endpoints: served, tags: [], servers: [] }, document: { paths: served.length } }));
	});

	it('records a version only when the endpoints changed', async () => {
		const s = new ApiProviderStore({ file: new KeyValueFile('settings.json', { autoSave: true }), specs });
		const p = await s.add('http://127.0.0.1:1/s.yaml');
		await vi.advanceTimersByTimeAsync(0);
		await s.refresh(p.id);
		served = [endpoint('/a', 'Now documented')];
		await s.refresh(p.id);
		served = [endpoint('/a', 'Now documented'), endpoint('/b')];
		await s.refresh(p.id);
		expect(versions.map((v) => [v.version, v.endpoints.length])).toEqual([[1, 1], [2, 1], [3, 2]]);
		expect(s.get(p.id)!.version).toBe(3);
		s.clear();
	});

	it('hands each successfully refreshed document on, and nothing after a failed refresh', async () => {
		const s = store();
		const handed: [string, unknown][] = [];
		s.onRefreshed = (id, document) => void handed.push([id, document]);
		native.on('resolve_spec', () => ({ spec: { endpoints: [] }, document: { v: 1 } }));
		const p = await s.add('http://127.0.0.1:1/s.yaml');
		await vi.advanceTimersByTimeAsync(0);
		await s.refresh(p.id);
		native.on('resolve_spec', () => {
			throw 'cannot fetch http://127.0.0.1:1/s.yaml: HTTP 503';
		});
		await s.refresh(p.id);
		expect(handed).toEqual([
			[p.id, { v: 1 }],
			[p.id, { v: 1 }]
		]);
		s.clear();
	});

	it('an unreachable provider keeps its endpoints, or falls back to the cached document', async () => {
		const s = new ApiProviderStore({ file: new KeyValueFile('settings.json', { autoSave: true }), specs });
		native.on('resolve_spec_document', () => ({ endpoints: [endpoint('/cached')], tags: [], servers: [] }));
		const p = await s.add('http://127.0.0.1:1/s.yaml');
		await vi.advanceTimersByTimeAsync(0);
		native.on('resolve_spec', () => {
			throw 'cannot fetch http://127.0.0.1:1/s.yaml: HTTP 503';
		});
		await s.refresh(p.id);
		expect(s.get(p.id)).toMatchObject({ status: 'offline', error: 'cannot fetch http://127.0.0.1:1/s.yaml: HTTP 503', endpoints: [{ path: '/a' }] });
		s.get(p.id)!.endpoints = [];
		await s.refresh(p.id);
		expect(s.get(p.id)).toMatchObject({ status: 'offline', endpoints: [{ path: '/cached' }], document: { paths: 1 } });
		s.clear();
	});

	it("applies the provider's overlays to the generated requests", async () => {
		const overlays = new EndpointOverlays({ list: async () => [{ stem: 'p', overlays: { 'GET {{baseUrl}}/a': { baseSignature: 'x', headers: { 'X-Edited': '1' } } } }], write: async () => {}, remove: async () => {} });
		await overlays.loadForProject('p1', '/proj');
		disk.set('p', { id: 'p', name: 'P', url: 'http://127.0.0.1:1/s.yaml' });
		const s = new ApiProviderStore({ file: new KeyValueFile('settings.json', { autoSave: true }), overlays });
		await s.loadForProject('p1', '/proj');
		await vi.advanceTimersByTimeAsync(0);
		expect(s.get('p')!.endpoints[0]!.request.headers).toEqual({ 'X-Edited': '1' });
		expect(overlays.overlayStale('p', 'GET {{baseUrl}}/a')).toBe(true);
		s.clear();
	});

	it('every timer restarts on the new default interval', async () => {
		let pollMs = 10_000;
		const s = new ApiProviderStore({ file: new KeyValueFile('settings.json', { autoSave: true }), pollMs: () => pollMs });
		await s.add('http://127.0.0.1:1/s.yaml');
		await vi.advanceTimersByTimeAsync(0);
		const before = native.argsOf('resolve_spec').length;
		pollMs = 2000;
		s.restartTimers();
		await vi.advanceTimersByTimeAsync(6000);
		expect(native.argsOf('resolve_spec').length - before).toBe(3);
		s.clear();
	});
});

describe('endpoint edits', () => {
	it('an edit of an endpoint request is kept as the provider overlay and applied again after a refresh', async () => {
		const writes: [string, unknown][] = [];
		const overlays = new EndpointOverlays({ list: async () => [], write: async (_d, stem, map) => void writes.push([stem, structuredClone(map)]), remove: async () => {} });
		await overlays.loadForProject('p1', '/proj');
		const s = new ApiProviderStore({ file: new KeyValueFile('settings.json', { autoSave: true }), overlays });
		await s.loadForProject('p1', '/proj');
		const p = await s.add('http://127.0.0.1:1/s.yaml', 'Shop');
		await vi.advanceTimersByTimeAsync(0);
		const key = 'GET {{baseUrl}}/a';
		s.get(p.id)!.endpoints[0]!.request.headers = { 'X-Trace': '1' };
		overlays.recordEndpointEdit(p.id, key);
		await vi.advanceTimersByTimeAsync(EDIT_DELAY_MS);
		expect(writes).toEqual([[p.id, { [key]: { baseSignature: expect.any(String), headers: { 'X-Trace': '1' } } }]]);
		await s.refresh(p.id);
		expect(s.get(p.id)!.endpoints[0]!.request.headers).toEqual({ 'X-Trace': '1' });
		expect(overlays.overlayStale(p.id, key)).toBe(false);
		s.clear();
	});
});

describe('two windows on one project', () => {
	it('writes only the provider changed here, so the other window\'s edit of another stays', async () => {
		disk.set('A', { id: 'a', name: 'A', url: 'http://127.0.0.1:1/a.yaml' });
		disk.set('B', { id: 'b', name: 'B', url: 'http://127.0.0.1:1/b.yaml' });
		const [one, two] = [store(), store()];
		await one.loadForProject('p1', '/proj');
		await two.loadForProject('p1', '/proj');
		await two.setPollMs('b', 5000);
		await one.setPollMs('a', 7000);
		expect(disk.get('A')).toMatchObject({ pollMs: 7000 });
		expect(disk.get('B')).toMatchObject({ pollMs: 5000 });
		one.clear();
		two.clear();
	});

	it('applies its one change to the stored list of a project without a folder', async () => {
		const file = new KeyValueFile('settings.json', { autoSave: true });
		await file.set('apiProviders:p2', [
			{ id: 'a', name: 'A', url: 'http://127.0.0.1:1/a.yaml' },
			{ id: 'b', name: 'B', url: 'http://127.0.0.1:1/b.yaml' }
		]);
		const [one, two] = [new ApiProviderStore({ file }), new ApiProviderStore({ file })];
		await one.loadForProject('p2', null);
		await two.loadForProject('p2', null);
		await two.setPollMs('b', 5000);
		const added = await two.add('http://127.0.0.1:1/c.yaml', 'C');
		await one.rename('a', 'Orders');
		await one.remove('b');
		const stored = (await file.get<{ id: string; name: string; pollMs?: number }[]>('apiProviders:p2'))!;
		expect(stored.map((d) => [d.id, d.name])).toEqual([
			['a', 'Orders'],
			[added.id, 'C']
		]);
		one.clear();
		two.clear();
	});
});

describe('discovery from the add dialog', () => {
	it.each([
		['  ', 'http://h:1 ', {}],
		['  Bearer t0k  ', 'http://h:1 ', { Authorization: 'Bearer t0k' }]
	])('with the Authorization field %j sends the base URL as typed and the headers %j', async (authorization, baseUrl, headers) => {
		native.on('discover_specs', () => []);
		const dialog = new AddProviderDialog();
		dialog.baseUrl = baseUrl;
		dialog.authorization = authorization;
		await dialog.discover();
		expect(native.argsOf('discover_specs')).toEqual([{ baseUrl, headers }]);
		expect(dialog.found).toEqual([]);
	});

	it('asks nothing while the base URL is blank or a scan runs', async () => {
		let answer = (_: unknown) => {};
		native.on('discover_specs', () => new Promise((resolve) => (answer = resolve)));
		const dialog = new AddProviderDialog();
		dialog.baseUrl = '   ';
		await dialog.discover();
		dialog.baseUrl = 'http://h:1';
		const first = dialog.discover();
		await dialog.discover();
		answer([{ url: 'http://h:1/openapi.json' }]);
		await first;
		expect(native.argsOf('discover_specs')).toHaveLength(1);
	});

	// Which of the two questions the address answers, as the native commands would.
	const probes = (answers: Partial<Record<keyof KindProbes, boolean>>, asked: string[] = []): KindProbes => ({
		graphql: async (url) => (asked.push(`graphql ${url}`), answers.graphql ? {} : Promise.reject('not GraphQL')),
		mcp: async (url) => (asked.push(`mcp ${url}`), answers.mcp ? {} : Promise.reject('not MCP'))
	});

	it.each([
		['a GraphQL endpoint', { graphql: true }, 'graphql'],
		['an MCP server', { mcp: true }, 'mcp'],
		['an address answering both', { graphql: true, mcp: true }, 'graphql'],
		['a document', {}, 'openapi']
	] as const)('a pasted URL of %s is offered as %s', async (_what, answers, kind) => {
		const dialog = new AddProviderDialog(probes(answers));
		dialog.show();
		dialog.url = ' http://h:1/x ';
		expect(await dialog.detect()).toBe(kind !== 'openapi');
		expect([dialog.kind, dialog.detected]).toEqual([kind, kind === 'openapi' ? null : kind]);
	});

	it('never asks an address of a kind the user chose, the document kind included', async () => {
		for (const kind of ADD_KINDS.map((k) => k.kind)) {
			const asked: string[] = [];
			const dialog = new AddProviderDialog(probes({ graphql: true, mcp: true }, asked));
			dialog.show();
			dialog.chooseKind(kind);
			dialog.url = 'http://h:1/openapi.json';
			expect(await dialog.detect(), kind).toBe(false);
			expect([dialog.kind, asked], kind).toEqual([kind, []]);
		}
	});

	it('asks an address once, only for a URL typed as a document, and not after the user moved on', async () => {
		const asked: string[] = [];
		const dialog = new AddProviderDialog(probes({ graphql: true }, asked));
		dialog.show();
		dialog.url = '/specs/pets.yaml';
		await dialog.detect();
		dialog.url = 'http://h:1/graphql';
		dialog.tab = 'file';
		await dialog.detect();
		dialog.tab = 'url';
		const pending = dialog.detect();
		// A click while the question is out is not lost: it waits for the same answer.
		expect(dialog.canAdd).toBe(true);
		expect(dialog.detect()).toBe(pending);
		dialog.url = 'http://h:1/graphql2';
		expect(await pending).toBe(false);
		expect(dialog.kind).toBe('openapi');
		await dialog.detect();
		await dialog.detect();
		expect(asked).toEqual(['graphql http://h:1/graphql', 'mcp http://h:1/graphql', 'graphql http://h:1/graphql2', 'mcp http://h:1/graphql2']);
		expect(dialog.kind).toBe('graphql');
		dialog.kind = 'grpc';
		expect(dialog.canAdd).toBe(false);
		dialog.target = 'localhost:50051';
		expect(dialog.canAdd).toBe(true);
	});

	it.each([
		[{ url: 'u', title: 'Pets', version: '1.2' }, 'Pets · 1.2'],
		[{ url: 'u', title: 'Pets' }, 'Pets'],
		[{ url: 'u', version: '2' }, 'OpenAPI spec · 2'],
		[{ url: 'u' }, 'OpenAPI spec']
	])('lists %j as %s', (spec, title) => {
		expect(discoveredTitle(spec)).toBe(title);
	});
});
