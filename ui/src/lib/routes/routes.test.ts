import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import { FakeNative } from '$lib/ipc/fake';
import { slug } from '$lib/auth/model';
import { NO_FOLDER, NO_NAME, RouteMatchersStore, type RouteMatcher } from './matchers.svelte';
import { boundProviderNames, deleteQuestion, parseSummary, previewAll, previewGroups } from './preview';

const nginx = (name: string, config = 'location / { proxy_pass http://up; }'): RouteMatcher => ({ name, kind: 'nginx', config });

describe('route matchers store', () => {
	let native: FakeNative;
	let disk: Map<string, Map<string, RouteMatcher>>;
	let log: string[];
	let store: RouteMatchersStore;

	const folderOf = (dir: unknown) => {
		const key = String(dir);
		if (!disk.has(key)) disk.set(key, new Map());
		return disk.get(key)!;
	};
	const files = (dir: string) => [...folderOf(dir).keys()].sort();

	beforeEach(() => {
		native = new FakeNative();
		disk = new Map();
		log = [];
		// As the native side: sorted by name, a file holding another matcher (not this one's old name) is refused.
		native.on('route_matchers_list', ({ workspaceDir }) => {
			if (workspaceDir === '/unreadable') throw 'cannot read .morvane/route-matchers: Permission denied';
			return [...folderOf(workspaceDir).values()].sort((a, b) => (a.name < b.name ? -1 : 1));
		});
		native.on('route_matcher_write', ({ workspaceDir, matcher, previousName }) => {
			const m = matcher as RouteMatcher;
			const held = folderOf(workspaceDir).get(slug(m.name));
			if (held && held.name !== m.name && held.name !== previousName) throw `the file ${slug(m.name)}.yaml already holds the route matcher "${held.name}"; choose another name`;
			log.push(`write ${workspaceDir} ${slug(m.name)}`);
			folderOf(workspaceDir).set(slug(m.name), m);
		});
		native.on('route_matcher_delete', ({ workspaceDir, name }) => {
			log.push(`delete ${workspaceDir} ${slug(String(name))}`);
			folderOf(workspaceDir).delete(slug(String(name)));
		});
		store = new RouteMatchersStore(() => log.push('changed'));
		store.onRenamed = (from, to) => log.push(`renamed ${from} -> ${to}`);
		store.beforeWrite = (m, file) => log.push(`scan ${file}`);
	});
	afterEach(() => native.uninstall());

	it.each([
		['a readable folder', '/ws', ['alpha', 'beta']],
		['a folder whose listing fails, quietly', '/unreadable', []],
		['no folder', null, []]
	])('loads %s, emptying the selection of the last project', async (_, folder, names) => {
		folderOf('/ws').set('beta', nginx('beta'));
		folderOf('/ws').set('alpha', { name: 'alpha', kind: 'kong', config: '_format_version: "3.0"' });
		await store.loadForProject('/ws');
		store.select('alpha');
		await store.loadForProject(folder);
		expect(store.matchers.map((m) => m.name)).toEqual(names);
		expect(store.selectedName).toBeNull();
		expect(store.hasWorkspace).toBe(folder !== null);
		expect(log).toEqual([]);
	});

	it('drops a listing that answers after another project was loaded', async () => {
		folderOf('/slow').set('old', nginx('old'));
		folderOf('/fast').set('new', nginx('new'));
		let release = () => {};
		const listed = native.handlerOf('route_matchers_list')!;
		native.on('route_matchers_list', async (args) => {
			if (args.workspaceDir === '/slow') await new Promise<void>((r) => (release = r));
			return listed(args);
		});
		const slow = store.loadForProject('/slow');
		await store.loadForProject('/fast');
		release();
		await slow;
		expect([store.folder, store.matchers.map((m) => m.name)]).toEqual(['/fast', ['new']]);
	});

	it.each([
		{
			title: 'a new matcher',
			before: [] as RouteMatcher[],
			save: nginx('edge'),
			previous: null,
			log: ['scan .morvane/route-matchers/edge.yaml', 'write /ws edge', 'changed'],
			files: ['edge'],
			selected: null
		},
		{
			title: 'an edit under the same name',
			before: [nginx('edge')],
			save: nginx('edge', 'location /v2/ { proxy_pass http://up/; }'),
			previous: 'edge',
			log: ['scan .morvane/route-matchers/edge.yaml', 'write /ws edge', 'changed'],
			files: ['edge'],
			selected: 'edge'
		},
		{
			title: 'a rename to another file: the new file first, then the old one goes',
			before: [nginx('edge')],
			save: nginx('edge 2'),
			previous: 'edge',
			log: ['scan .morvane/route-matchers/edge 2.yaml', 'write /ws edge-2', 'delete /ws edge', 'changed', 'renamed edge -> edge 2'],
			files: ['edge-2'],
			selected: 'edge 2'
		},
		{
			title: 'a rename within the file both names share: written over, nothing deleted',
			before: [nginx('a b')],
			save: nginx('a-b'),
			previous: 'a b',
			log: ['scan .morvane/route-matchers/a-b.yaml', 'write /ws a-b', 'changed', 'renamed a b -> a-b'],
			files: ['a-b'],
			selected: 'a-b'
		},
		{
			title: 'a name trimmed, empty overrides left out',
			before: [],
			save: { ...nginx('  edge '), overrides: [{ upstream: ' ', from: '', to: '' }, { upstream: 'api', from: '/v1', to: '/' }] },
			previous: null,
			log: ['scan .morvane/route-matchers/edge.yaml', 'write /ws edge', 'changed'],
			files: ['edge'],
			selected: null
		}
	])('saves $title', async ({ before, save, previous, log: expected, files: onDisk, selected }) => {
		for (const m of before) folderOf('/ws').set(slug(m.name), m);
		await store.loadForProject('/ws');
		if (previous) store.select(previous);
		await store.save(save, previous);
		expect(log).toEqual(expected);
		expect(files('/ws')).toEqual(onDisk);
		expect(store.selectedName).toBe(selected);
		expect(store.matchers.map((m) => m.name)).toEqual([save.name.trim()]);
		expect(store.find('edge')?.overrides ?? null).toEqual(save.overrides ? [{ upstream: 'api', from: '/v1', to: '/' }] : null);
	});

	it.each([
		['a rename onto another matcher\'s file', [nginx('a b'), nginx('c')], nginx('a/b'), 'c', 'already holds the route matcher "a b"'],
		['a blank name', [], nginx('  '), null, NO_NAME]
	])('refuses %s, leaving the files and the store as they were', async (_, before, save, previous, message) => {
		for (const m of before) folderOf('/ws').set(slug(m.name), m);
		await store.loadForProject('/ws');
		const listed = JSON.parse(JSON.stringify(store.matchers));
		if (previous) store.select(previous);
		await expect(store.save(save, previous)).rejects.toThrow(message);
		expect(log.filter((l) => !l.startsWith('scan'))).toEqual([]);
		expect(files('/ws')).toEqual(before.map((m) => slug(m.name)).sort());
		expect(store.matchers).toEqual(listed);
		expect(store.selectedName).toBe(previous);
	});

	it('refuses to save without a folder, before anything is scanned or written', async () => {
		await store.loadForProject(null);
		await expect(store.save(nginx('edge'))).rejects.toThrow(NO_FOLDER);
		expect(log).toEqual([]);
		expect(native.calls).toEqual([]);
	});

	it('a failed delete after a rename keeps both files, signals the write and reconciles nothing', async () => {
		folderOf('/ws').set('edge', nginx('edge'));
		native.on('route_matcher_delete', () => {
			throw 'cannot remove edge.yaml: Permission denied';
		});
		await store.loadForProject('/ws');
		await expect(store.save(nginx('edge 2'), 'edge')).rejects.toThrow('Permission denied');
		expect(log).toEqual(['scan .morvane/route-matchers/edge 2.yaml', 'write /ws edge-2', 'changed']);
		expect(store.matchers.map((m) => m.name)).toEqual(['edge', 'edge 2']);
	});

	it('deletes with one signal and one reconcile, and a failed delete with neither', async () => {
		folderOf('/ws').set('edge', nginx('edge'));
		folderOf('/ws').set('core', nginx('core'));
		await store.loadForProject('/ws');
		store.select('edge');
		await store.remove('edge');
		expect(log).toEqual(['delete /ws edge', 'changed', 'renamed edge -> null']);
		expect([store.matchers.map((m) => m.name), store.selectedName, files('/ws')]).toEqual([['core'], null, ['core']]);
		log.length = 0;
		native.on('route_matcher_delete', () => {
			throw 'cannot remove core.yaml: Read-only file system';
		});
		await expect(store.remove('core')).rejects.toThrow('Read-only');
		expect(log).toEqual([]);
		expect(store.matchers.map((m) => m.name)).toEqual(['core']);
	});

	it('a save that finishes after a project switch stays in its own folder and tells the new project nothing', async () => {
		folderOf('/a').set('edge', nginx('edge'));
		await store.loadForProject('/a');
		let release = () => {};
		const write = native.handlerOf('route_matcher_write')!;
		native.on('route_matcher_write', async (args) => {
			await new Promise<void>((r) => (release = r));
			return write(args);
		});
		const saving = store.save(nginx('edge 2'), 'edge');
		await Promise.resolve();
		await store.loadForProject('/b');
		release();
		await saving;
		expect(files('/a')).toEqual(['edge-2']);
		expect(files('/b')).toEqual([]);
		expect(log.filter((l) => l === 'changed' || l.startsWith('renamed'))).toEqual([]);
		expect([store.folder, store.matchers]).toEqual(['/b', []]);
	});

	it('creates a fresh matcher beside taken names and selects it', async () => {
		folderOf('/ws').set('New-matcher', nginx('New matcher'));
		await store.loadForProject('/ws');
		const made = await store.create();
		expect(made).toEqual({ name: 'New matcher 2', kind: 'nginx', config: '' });
		expect(store.selectedName).toBe('New matcher 2');
		expect(store.freshName('New/matcher')).toBe('New/matcher 3');
	});

	it('asks before leaving the matcher being edited', async () => {
		folderOf('/ws').set('a', nginx('a'));
		folderOf('/ws').set('b', nginx('b'));
		await store.loadForProject('/ws');
		store.select('a');
		store.mayLeave = () => false;
		expect(await store.choose('b')).toBe(false);
		expect(await store.choose('a')).toBe(true);
		store.mayLeave = () => true;
		expect([await store.choose('b'), store.selectedName]).toEqual([true, 'b']);
	});
});

describe('route matcher preview', () => {
	const req = (name: string, routeMatcher?: Record<string, unknown>) => ({ name, method: 'GET', url: `http://api/${name}`, ...(routeMatcher ? { routeMatcher } : {}) });

	it('groups the provider endpoints and collection requests bound to the matcher', () => {
		const providers = [
			{ name: 'Users', routeMatcher: { matcher: 'edge', upstream: 'users' }, endpoints: [{ request: req('list') }, { request: req('own', { matcher: 'other' }) }] },
			{ name: 'Billing', routeMatcher: { matcher: 'other' }, endpoints: [{ request: req('pay', { matcher: 'edge', gatewayUrl: 'http://gw' }) }] },
			{ name: 'Plain', endpoints: [{ request: req('x') }] }
		];
		const collections = [{ name: 'smoke', requests: [req('a', { matcher: 'edge' }), req('b'), req('c', { matcher: 'edge', upstream: '' })] }];
		expect(previewGroups('edge', providers, collections).map((g) => [g.label, g.binding, g.requests.map((r) => r.name)])).toEqual([
			['Users', { matcher: 'edge', upstream: 'users' }, ['list']],
			['Billing', { matcher: 'edge', gatewayUrl: 'http://gw' }, ['pay']],
			['smoke', { matcher: 'edge' }, ['a', 'c']]
		]);
		expect(previewGroups('none', providers, collections)).toEqual([]);
		expect(boundProviderNames('edge', providers)).toEqual(['Users']);
		expect(deleteQuestion('edge', providers)).toBe('Delete route matcher "edge"? Its file is removed from the project. The API provider "Users" will lose its binding.');
		const both = [{ name: 'A', routeMatcher: { matcher: 'x' } }, { name: 'B', routeMatcher: { matcher: 'x' } }];
		expect(deleteQuestion('x', both)).toBe('Delete route matcher "x"? Its file is removed from the project. The API providers "A", "B" will lose their binding.');
		expect(deleteQuestion('none', providers)).toBe('Delete route matcher "none"? Its file is removed from the project.');
	});

	it('reads the parse summary or its error, and a preview failure stays with its group', async () => {
		const native = new FakeNative();
		native.on('route_parse_gateway', ({ matcher }) => {
			if ((matcher as RouteMatcher).config === '') throw 'route matcher failed: nginx: no location blocks';
			return { upstreams: ['up'], routeCount: 2, transcodes: false };
		});
		native.on('route_preview', ({ binding, requests }) => {
			if ((binding as { upstream?: string }).upstream === 'bad') throw 'route matcher failed: unknown upstream bad';
			return (requests as { name: string }[]).map((r) => ({ name: r.name, matched: true, url: `http://gw/${r.name}` }));
		});
		try {
			expect(await parseSummary(nginx('edge'))).toEqual({ ok: true, summary: { upstreams: ['up'], routeCount: 2, transcodes: false } });
			expect(await parseSummary(nginx('edge', ''))).toEqual({ ok: false, error: 'route matcher failed: nginx: no location blocks' });
			const results = await previewAll(nginx('edge'), [
				{ label: 'A', binding: { matcher: 'edge' }, requests: [req('one')] },
				{ label: 'B', binding: { matcher: 'edge', upstream: 'bad' }, requests: [req('two')] }
			]);
			expect(results.map((r) => [r.label, r.rows.map((row) => row.url), r.error ?? null])).toEqual([
				['A', ['http://gw/one'], null],
				['B', [], 'route matcher failed: unknown upstream bad']
			]);
			expect(native.calls.map((c) => c.cmd).filter((c) => !c.startsWith('route_'))).toEqual([]);
		} finally {
			native.uninstall();
		}
	});
});

describe('route matchers in project search', () => {
	it('finds a matcher by its name, kind or configuration and opens it as a gateway', async () => {
		const { buildIndex, matchItems } = await import('$lib/search/search');
		const index = buildIndex({
			gateways: [
				{ name: 'edge', kind: 'nginx', config: 'location /api/ { proxy_pass http://users_backend/; }' },
				{ name: 'core', kind: 'kong', config: '_format_version: "3.0"', overrides: [{ upstream: 'billing', from: '/b', to: '/' }] }
			]
		});
		const found = (query: string) => {
			const items = matchItems(index, query, { regex: false, caseSensitive: false });
			return items === 'invalid' ? items : items.map((i) => [i.id, i.sublabel, i.open]);
		};
		expect(found('users_backend')).toEqual([['gateway:edge', 'nginx', { kind: 'gateway', name: 'edge' }]]);
		expect(found('billing kong')).toEqual([['gateway:core', 'kong', { kind: 'gateway', name: 'core' }]]);
	});
});
