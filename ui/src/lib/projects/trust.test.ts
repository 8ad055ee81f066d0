import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import { FakeNative } from '$lib/ipc/fake';
import { KeyValueFile } from '$lib/ipc';
import { ProjectTrustStore, holdingsText, hookRequestsText, surveyFolder, trustSteps } from './trust.svelte';

let native: FakeNative;
let trusted: Set<string>;

// A clone whose documents hold one of each kind of code, and documents that hold none.
function withClone(folder: string) {
	native
		.on('list_collections', ({ dir }) => (dir === folder ? [{ path: `${folder}/.morvane/api.yaml`, name: 'API' }] : []))
		.on('read_collection', () => ({
			defaults: { scripts: { post: 'mrv.log(1)' } },
			requests: [{ name: 'Get book', scripts: { pre: 'await fetch(x)', post: '  ' } }, { name: 'plain' }]
		}))
		.on('auth_list', ({ workspaceDir }) => (workspaceDir === folder ? [{ kind: 'script' }, { kind: 'oauth2' }] : []))
		.on('chains_list', ({ workspaceDir }) => (workspaceDir === folder ? [{ nodes: [{ type: 'script' }, { type: 'request' }] }] : []))
		.on('scripts_list', ({ workspaceDir }) => (workspaceDir === folder ? [{ dir: 'functions' }, { dir: 'lib' }] : []));
}

beforeEach(() => {
	native = new FakeNative().withStores();
	trusted = new Set();
	native
		// Only '/new' holds nothing at all, as the native survey counts every file.
		.on('project_survey', ({ workspaceDir }) => ({ exists: true, empty: workspaceDir === '/new' }))
		.on('project_trust_get', ({ workspaceDir }) => trusted.has(String(workspaceDir)))
		.on('project_trust_set', ({ workspaceDir, trusted: on }) => {
			if (on) trusted.add(String(workspaceDir));
			else trusted.delete(String(workspaceDir));
			return null;
		});
	withClone('/clone');
});
afterEach(() => native.uninstall());

const started = () => new ProjectTrustStore(trustSteps(new KeyValueFile('project-trust.json', { autoSave: true })));

describe('what a project holds', () => {
	it('counts hooks with text, script providers, script nodes and functions', async () => {
		const { holdings, empty } = await surveyFolder('/clone');
		expect(holdings).toEqual({ hooks: 2, scriptProviders: 1, scriptNodes: 1, functions: 1, hookRequests: ['Get book'] });
		expect(empty).toBe(false);
		expect(holdingsText(holdings)).toBe('2 hooks, 1 script provider, 1 script node and 1 function');
		const named = (hookRequests: string[]) => hookRequestsText({ hooks: hookRequests.length, scriptProviders: 0, scriptNodes: 0, functions: 0, hookRequests });
		expect(named(['Get book'])).toBe('The hooks are in "Get book".');
		expect(named(['A', 'B', 'A'])).toBe('The hooks are in "A" and "B".');
		expect(named(['A', 'B', 'C', 'D', 'E', 'F', 'G'])).toBe('The hooks are in "A", "B", "C", "D" and 3 more.');
		expect(named([])).toBeNull();
		expect(holdingsText({ hooks: 0, scriptProviders: 3, scriptNodes: 0, functions: 0 })).toBe('3 script providers');
		expect(holdingsText({ hooks: 0, scriptProviders: 0, scriptNodes: 0, functions: 0 })).toBeNull();
	});
});

describe('the first open of a folder', () => {
	it('asks once about a clone, and its answer is kept natively', async () => {
		const store = started();
		await store.check('/clone');
		expect(store.asking).toEqual({ hooks: 2, scriptProviders: 1, scriptNodes: 1, functions: 1, hookRequests: ['Get book'] });
		store.dismiss();
		await store.check('/clone');
		expect(store.asking).toBeNull();
		expect(store.trusted).toBe(false);
		await store.set(true);
		expect(trusted.has('/clone')).toBe(true);
		await store.check('/clone');
		expect(store.trusted).toBe(true);
	});

	it('asks nothing about a folder with no documents yet, and does not trust it for that', async () => {
		const store = started();
		await store.check('/new');
		expect(store.asking).toBeNull();
		expect(store.trusted).toBe(false);
		expect(trusted.has('/new')).toBe(false);
		await store.recheck();
		expect(store.asking).toBeNull();
	});

	// WHAT BRINGS THE CODE | WHAT THE PAGE HEARS
	const arrivals: [string, (store: ProjectTrustStore) => Promise<void>][] = [
		['a pull writes a hook, and the page looks again', (store) => store.recheck()],
		['the gate holds the first code that runs', (store) => store.held('/new')]
	];
	it.each(arrivals)('asks about a folder that was empty once %s, and only once', async (_, arrive) => {
		const store = started();
		await store.check('/new');
		native.on('project_survey', () => ({ exists: true, empty: false }));
		withClone('/new');
		await arrive(store);
		expect(store.asking).toMatchObject({ hooks: 2 });
		expect(trusted.has('/new')).toBe(false);
		store.dismiss();
		await arrive(store);
		await store.held('/new');
		expect(store.asking).toBeNull();
	});

	it('asks when the gate holds code the folder listing does not show, and not for another folder', async () => {
		const store = started();
		await store.check('/new');
		await store.held('/elsewhere');
		expect(store.asking).toBeNull();
		await store.held('/new');
		expect(store.asking).toEqual({ hooks: 0, scriptProviders: 0, scriptNodes: 0, functions: 0, hookRequests: [] });
	});

	it('asks about a folder holding files no listing names, such as a provider and a theme', async () => {
		const store = started();
		await store.check('/themed');
		expect(store.asking).toEqual({ hooks: 0, scriptProviders: 0, scriptNodes: 0, functions: 0, hookRequests: [] });
		expect(trusted.has('/themed')).toBe(false);
	});

	it('asks when the survey itself fails', async () => {
		native.on('project_survey', () => {
			throw 'cannot read the folder';
		});
		const store = started();
		await store.check('/new');
		expect(store.asking).not.toBeNull();
		expect(trusted.has('/new')).toBe(false);
	});

	it('asks about a folder it could not list, rather than taking it for new', async () => {
		native.on('chains_list', () => {
			throw 'cannot read the chains';
		});
		const store = started();
		await store.check('/new');
		expect(store.asking).toEqual({ hooks: 0, scriptProviders: 0, scriptNodes: 0, functions: 0, hookRequests: [] });
		expect(trusted.has('/new')).toBe(false);
	});

	it('takes trust back from Settings', async () => {
		trusted.add('/clone');
		const store = started();
		await store.check('/clone');
		expect(native.calls.some((c) => c.cmd === 'auth_list')).toBe(false);
		await store.set(false);
		expect(trusted.has('/clone')).toBe(false);
		expect(store.trusted).toBe(false);
	});
});
