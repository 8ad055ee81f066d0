import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import { FakeNative } from '$lib/ipc/fake';
import { KeyValueFile } from '$lib/ipc';
import { ProjectStore, folderBaseName, openedAgo, type Project, type ProjectSteps } from './projects.svelte';

let native: FakeNative;
const saved = () => native.saved.get('projects.json') ?? {};
const project = (id: string, at: number, folder?: string): Project => ({
	id,
	name: id.toUpperCase(),
	createdAt: 0,
	lastOpenedAt: at,
	...(folder ? { folder } : {})
});

beforeEach(() => {
	native = new FakeNative().withStores();
});
afterEach(() => native.uninstall());

function started(stored: Record<string, unknown> = {}, steps: Partial<ProjectSteps> = {}) {
	native.saved.set('projects.json', stored);
	const log: string[] = [];
	const record =
		(name: string) =>
		(...args: unknown[]) => {
			log.push(args.length ? `${name} ${args.map((a) => JSON.stringify(a)).join(' ')}` : name);
			return Promise.resolve();
		};
	const store = new ProjectStore(
		new KeyValueFile('projects.json', { autoSave: true }),
		{
			clearTabs: () => void log.push('clearTabs'),
			clearCookies: record('clearCookies'),
			stopMocks: record('stopMocks'),
			setHistoryFolder: (f) => void log.push(`history ${f}`),
			loadProject: (p) => record('load')(p.id),
			openWorkspace: record('workspace'),
			clearCollections: () => void log.push('clearCollections'),
			unloadProject: record('unload'),
			reopenLastProject: () => true,
			folderExists: async (folder) => !folder.includes('gone'),
			...steps
		},
		() => 1000
	);
	return { store, log };
}

describe('projects', () => {
	it('shows the projects screen on a first launch without old settings', async () => {
		const { store } = started();
		await store.init();
		expect([store.projects, store.active]).toEqual([[], null]);
	});

	it('creates and opens "My Project" from the old workspace folder', async () => {
		const adopted: unknown[] = [];
		const { store } = started(
			{},
			{
				readOldWorkspace: async () => ({ apiProviders: [{ id: 'x' }], workspaceDir: '/old' }),
				adoptProviders: async (_, providers) => void adopted.push(...providers)
			}
		);
		await store.init();
		expect(store.active).toMatchObject({ name: 'My Project', folder: '/old' });
		expect(adopted).toEqual([{ id: 'x' }]);
	});

	it.each([
		[true, 'b'],
		[false, null]
	])('with reopenLastProject %s opens %s', async (reopen, expected) => {
		const { store } = started({ projects: [project('a', 1), project('b', 2)], activeProjectId: 'b' }, { reopenLastProject: () => reopen });
		await store.init();
		expect(store.activeId).toBe(expected);
	});

	it('opens a project in order: tabs, cookies, mocks, history, stores, workspace', async () => {
		const { store, log } = started({ projects: [project('a', 1, '/w/a')] });
		await store.init();
		log.length = 0;
		await store.open('a');
		expect(log).toEqual(['clearTabs', 'clearCookies', 'stopMocks', 'history /w/a', 'load "a"', 'workspace "/w/a"']);
		expect(saved()).toMatchObject({ activeProjectId: 'a', projects: [{ id: 'a', lastOpenedAt: 1000 }] });
	});

	it('waits for the mocks to stop before the next project loads', async () => {
		let stopped!: () => void;
		const { store, log } = started(
			{ projects: [project('a', 1, '/w/a')] },
			{ stopMocks: () => new Promise<void>((resolve) => (stopped = () => (log.push('mocks stopped'), resolve()))) }
		);
		await store.init();
		const opening = store.open('a');
		await new Promise((resolve) => setTimeout(resolve, 0));
		expect(log).not.toContain('load "a"');
		stopped();
		await opening;
		expect(log.indexOf('mocks stopped')).toBeLessThan(log.indexOf('load "a"'));
	});

	it('opens a project without a folder with the collections cleared', async () => {
		const { store, log } = started({ projects: [project('a', 1)] });
		await store.init();
		await store.open('a');
		expect(log).toContain('clearCollections');
		expect(log).not.toContain('workspace');
	});

	it('keeps the project open with what was loaded when a store fails outright', async () => {
		const { store, log } = started({ projects: [project('a', 1, '/w')] }, { loadProject: () => Promise.reject(new Error('x')) });
		await store.init();
		await store.open('a');
		expect(store.activeId).toBe('a');
		expect(log.some((l) => l.startsWith('workspace'))).toBe(false);
	});

	it('lets the last of two racing opens win: the earlier one stops at its next step', async () => {
		let releaseA: () => void = () => {};
		const loads: string[] = [];
		const { store, log } = started(
			{ projects: [project('a', 1, '/a'), project('b', 2, '/b')] },
			{
				loadProject: async (p, stale) => {
					if (p.id === 'a') await new Promise<void>((resolve) => (releaseA = resolve));
					if (!stale()) loads.push(p.id);
				}
			}
		);
		await store.init();
		log.length = 0;
		const first = store.open('a');
		await store.open('b');
		releaseA();
		await first;
		expect(store.activeId).toBe('b');
		expect(loads).toEqual(['b']);
		expect(log.filter((l) => l.startsWith('workspace'))).toEqual(['workspace "/b"']);
		expect(saved().activeProjectId).toBe('b');
	});

	it('closes in order and writes only the active id', async () => {
		const { store, log } = started({ projects: [project('a', 1)], activeProjectId: 'a' });
		await store.init();
		native.saved.set('projects.json', { projects: [], activeProjectId: 'a' });
		native.stores.set('projects.json', { projects: [], activeProjectId: 'a' });
		log.length = 0;
		await store.close();
		expect(log).toEqual(['clearTabs', 'clearCookies', 'stopMocks', 'unload', 'clearCollections', 'history null']);
		expect(saved()).toEqual({ projects: [], activeProjectId: null });
	});

	it('keeps the open project when the user keeps its unsaved tabs, whichever way it would leave', async () => {
		const cases: [string, (store: ProjectStore) => Promise<unknown>][] = [
			['switching', (store) => store.open('b')],
			['opening a folder', (store) => store.openFolder('/w/c')],
			['closing', (store) => store.close()],
			['removing it', (store) => store.remove('a')]
		];
		for (const [how, leave] of cases) {
			const { store, log } = started({ projects: [project('a', 1, '/w/a'), project('b', 2, '/w/b')], activeProjectId: 'a' });
			await store.init();
			store.link({ settleTabs: async () => false, reopenLastProject: () => true });
			log.length = 0;
			await leave(store);
			expect([store.activeId, store.projects.map((p) => p.id), log], how).toEqual(['a', ['a', 'b'], []]);
		}
	});

	it('removing the open project closes it', async () => {
		const dropped: string[] = [];
		const { store } = started({ projects: [project('a', 1)], activeProjectId: 'a' }, { dropProjectData: async (id) => void dropped.push(id) });
		await store.init();
		await store.remove('a');
		expect([store.active, dropped, saved().projects]).toEqual([null, ['a'], []]);
	});

	it('loads what the steps need before opening or removing a project, and a close or failed load while it loads keeps the project closed', async () => {
		let loaded: () => void = () => {};
		const { store, log } = started(
			{ projects: [project('a', 1), project('b', 2)] },
			{ prepare: () => new Promise<void>((done) => (loaded = () => (log.push('prepared'), done()))), dropProjectData: async (id) => void log.push(`drop ${id}`) }
		);
		await store.init();
		const opening = store.open('a');
		await Promise.resolve();
		// Nothing shows the project before its stores are in.
		expect([store.activeId, log]).toEqual([null, []]);
		loaded();
		await opening;
		expect([store.activeId, log.slice(0, 2)]).toEqual(['a', ['prepared', 'clearTabs']]);

		await store.close();
		const reopening = store.open('b');
		await Promise.resolve();
		await store.close();
		loaded();
		await reopening;
		expect(store.activeId).toBeNull();

		log.length = 0;
		const removing = store.remove('b');
		await Promise.resolve();
		expect(log).toEqual([]);
		loaded();
		await removing;
		expect(log).toEqual(['prepared', 'drop b']);

		store.link({ prepare: () => Promise.reject(new Error('no chunk')) });
		await store.open('a');
		expect(store.activeId).toBeNull();
	});

	it('keeps a project another window added when writing the list', async () => {
		const { store } = started({ projects: [project('a', 1)] });
		await store.init();
		native.stores.get('projects.json')!.projects = [project('a', 1), project('other', 5)];
		await store.rename('a', '  Renamed ');
		await store.rename('a', '   ');
		expect((saved().projects as Project[]).map((p) => [p.id, p.name])).toEqual([
			['a', 'Renamed'],
			['other', 'OTHER']
		]);
	});

	it('names a project from a folder after its last segment, and opens it', async () => {
		const { store } = started({}, { pickFolder: async () => '/home/me/shop-api/' });
		const id = await store.newProjectFromFolder();
		expect(store.active).toMatchObject({ id, name: 'shop-api', folder: '/home/me/shop-api/' });
	});

	it('opens each folder as a project of its own, switching to the one that has it', async () => {
		const { store, log } = started({ projects: [project('a', 1, '/w/a')], activeProjectId: 'a' });
		await store.init();
		const b = await store.openFolder('/w/b');
		expect(store.active).toMatchObject({ id: b, name: 'b', folder: '/w/b' });
		expect(store.recent.map((p) => p.folder).sort()).toEqual(['/w/a', '/w/b']);
		log.length = 0;
		expect(await store.openFolder('/w/a/')).toBe('a');
		expect(log).toContain('load "a"');
		expect(store.projects.map((p) => [p.id, p.folder])).toEqual([
			['a', '/w/a'],
			[b, '/w/b']
		]);
		expect(saved().activeProjectId).toBe('a');
	});

	it('opens no project on a folder that is not there', async () => {
		const { store, log } = started({ projects: [project('a', 1, '/w/a')], activeProjectId: 'a' });
		await store.init();
		log.length = 0;
		expect(await store.openFolder('/w/gone')).toBeNull();
		expect([store.activeId, store.projects.length, log]).toEqual(['a', 1, []]);
	});

	it('changes nothing when the folder dialog is cancelled', async () => {
		const { store } = started({}, { pickFolder: async () => null });
		expect(await store.newProjectFromFolder()).toBeNull();
		expect(store.projects).toEqual([]);
	});

	it('creates with a trimmed name or "Untitled project", without opening', async () => {
		const { store } = started();
		await store.create('   ');
		expect([store.projects[0]!.name, store.activeId]).toEqual(['Untitled project', null]);
	});
});

it.each([
	['C:\\work\\api\\', 'api'],
	['/', 'Project'],
	['/a/b', 'b']
])('the base name of %j is %j', (folder, name) => {
	expect(folderBaseName(folder)).toBe(name);
});

it.each([
	[44_000, 'just now'],
	[45_000, '0m ago'],
	[3_600_000, '1h ago'],
	[86_400_000 * 3 + 5, '3d ago']
])('opened %i ms ago reads %j', (ms, text) => {
	expect(openedAgo(0, ms)).toBe(text);
});
