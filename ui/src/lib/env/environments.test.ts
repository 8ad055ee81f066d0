import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import { FakeNative } from '$lib/ipc/fake';
import { KeyValueFile } from '$lib/ipc';
import {
	EnvironmentsStore,
	environmentToReveal,
	variablesFromRows,
	rowsFollowing,
	type OpenCollection
} from './environments.svelte';
import { SecretNamesStore, secretSavedText } from './secretNames.svelte';

let native: FakeNative;
let file: KeyValueFile;
const saved = () => native.saved.get('settings.json') ?? {};

beforeEach(() => {
	native = new FakeNative().withStores();
	file = new KeyValueFile('settings.json', { autoSave: true });
});
afterEach(() => native.uninstall());

function collection(current: string | null = 'dev'): OpenCollection & { changed: number } {
	return {
		name: 'Shop',
		environments: [
			{ name: 'dev', variables: { host: 'dev.local' } },
			{ name: 'staging', variables: { host: 'stg' } }
		],
		currentEnv: current,
		changed: 0,
		markChanged() {
			this.changed += 1;
		}
	};
}

async function loadedStore(stored: Record<string, unknown> = {}) {
	native.saved.set('settings.json', stored);
	const store = new EnvironmentsStore(file);
	await store.loadForProject('p1');
	return store;
}

describe('environments', () => {
	it('loads a project and writes plain copies under its keys', async () => {
		const store = await loadedStore({
			'environments:p1': [{ id: 'a', name: 'local', variables: { x: '1' } }],
			'activeEnv:p1': { source: 'project', name: 'local' }
		});
		expect(store.activeVariables).toEqual({ x: '1' });
		const env = store.add('  ');
		expect(env.name).toBe('New environment');
		await store.settled();
		expect((saved()['environments:p1'] as unknown[]).length).toBe(2);
	});

	it('keeps an environment added and chosen while the stored list is still being read', async () => {
		native.saved.set('settings.json', { 'environments:p1': [{ id: 'a', name: 'stored', variables: {} }] });
		const store = new EnvironmentsStore(file);
		const loading = store.loadForProject('p1');
		const env = store.add('local');
		store.select({ source: 'project', name: 'local' });
		await loading;
		expect(store.envs.map((e) => e.name)).toEqual(['stored', 'local']);
		expect(store.activeName).toBe('local');
		await store.settled();
		expect((saved()['environments:p1'] as { id: string }[]).map((e) => e.id)).toContain(env.id);
	});

	it('leaves the empty state when the store cannot be read', async () => {
		native.on('plugin:store|get', () => {
			throw 'broken';
		});
		const store = new EnvironmentsStore(file);
		await store.loadForProject('p1');
		expect([store.envs, store.selection, store.projectId]).toEqual([[], null, 'p1']);
	});

	it('creates and selects "Default" for a variable with nowhere else to go', async () => {
		const store = await loadedStore();
		expect(store.setVariable(' token ', 'v')).toEqual({ env: 'Default', source: 'project', unsaved: false, created: true });
		expect(store.setVariable('other', 'w')).toEqual({ env: 'Default', source: 'project', unsaved: false, created: false });
		expect(store.selection).toEqual({ source: 'project', name: 'Default' });
		expect(store.activeVariables).toEqual({ token: 'v', other: 'w' });
		await store.settled();
		expect(saved()['activeEnv:p1']).toEqual({ source: 'project', name: 'Default' });
	});

	it('writes nothing for a variable without a project or a name', () => {
		const store = new EnvironmentsStore(file);
		expect(store.setVariable('x', '1')).toBeNull();
		expect(store.setVariable('  ', '1')).toBeNull();
	});

	it('sets a variable on the collection environment in use and marks the collection changed', async () => {
		const store = await loadedStore();
		const open = collection();
		store.setCollection(open);
		expect(store.setVariable('k', 'v')).toEqual({ env: 'dev', source: 'collection', unsaved: true, created: false });
		expect(open.changed).toBe(1);
		expect(store.activeName).toBe('dev');
		expect(store.hasVariable('k')).toBe(true);
		expect(store.removeVariable(' k ')).toBe(true);
		expect(store.removeVariable('k')).toBe(false);
		expect(open.changed).toBe(2);
	});

	it('lists project environments before the collection environments they do not shadow', async () => {
		const store = await loadedStore({ 'environments:p1': [{ id: 'a', name: 'dev', variables: { host: 'mine' } }] });
		store.setCollection(collection());
		expect(store.options.map((o) => [o.source, o.name])).toEqual([
			['project', 'dev'],
			['collection', 'staging']
		]);
		store.select({ source: 'collection', name: 'staging' });
		expect(store.activeVariables).toEqual({ host: 'stg' });
		store.select({ source: 'collection', name: 'gone' });
		expect(store.activeVariables).toEqual({});
	});

	it('keeps a renamed selection selected and clears a removed one', async () => {
		const store = await loadedStore();
		const env = store.add('qa');
		store.select({ source: 'project', name: 'qa' });
		store.rename(env.id, ' QA ');
		expect(store.selection).toEqual({ source: 'project', name: 'QA' });
		store.rename(env.id, '   ');
		expect(env.name).toBe('QA');
		store.remove(env.id);
		expect([store.selection, store.envs]).toEqual([null, []]);
		await store.settled();
		expect(saved()['activeEnv:p1']).toBeNull();
	});

	it('drops a removed project and its keys', async () => {
		const store = await loadedStore({ 'environments:p1': [], 'activeEnv:p1': null, 'environments:p2': [] });
		await store.dropProject('p1');
		expect(store.projectId).toBeNull();
		expect(Object.keys(saved())).toEqual(['environments:p2']);
	});

	it('builds the variables from editor rows', () => {
		expect(
			variablesFromRows([
				{ name: '  ', value: 'x' },
				{ name: 'a', value: '1' },
				{ name: ' a ', value: '2' }
			])
		).toEqual({ a: '2' });
	});

	it.each<[string, string | null]>([
		['shared', 'active'],
		['onlyOther', 'other'],
		['nowhere', 'active']
	])('reveals %s in %s', async (name, expected) => {
		const store = await loadedStore({
			'environments:p1': [
				{ id: '1', name: 'other', variables: { onlyOther: '', shared: '' } },
				{ id: '2', name: 'active', variables: { shared: '' } }
			],
			'activeEnv:p1': { source: 'project', name: 'active' }
		});
		expect(environmentToReveal(store, name)?.name ?? null).toBe(expected);
	});
});

describe('two windows on one project', () => {
	const stored = () => saved()['environments:p1'] as { id: string; name: string; variables: Record<string, string> }[];
	const windows = async () => {
		native.saved.set('settings.json', { 'environments:p1': [{ id: 'a', name: 'dev', variables: { host: 'h' } }], 'activeEnv:p1': { source: 'project', name: 'dev' } });
		const one = new EnvironmentsStore(new KeyValueFile('settings.json', { autoSave: true }));
		const two = new EnvironmentsStore(new KeyValueFile('settings.json', { autoSave: true }));
		await one.loadForProject('p1');
		await two.loadForProject('p1');
		return [one, two] as const;
	};

	// Each case: what window 2 does, then window 1 with its stale copy, then what is stored.
	it.each([
		{
			name: 'a variable added there survives a variable set here',
			two: (s: EnvironmentsStore) => s.setVariables('a', { host: 'h', token: 't' }),
			one: (s: EnvironmentsStore) => s.setVariable('port', '80'),
			want: [{ id: 'a', name: 'dev', variables: { host: 'h', token: 't', port: '80' } }]
		},
		{
			name: 'a variable added there survives an edit of the rows here',
			two: (s: EnvironmentsStore) => s.setVariable('token', 't'),
			one: (s: EnvironmentsStore) => s.setVariables('a', { host: 'h2' }),
			want: [{ id: 'a', name: 'dev', variables: { host: 'h2', token: 't' } }]
		},
		{
			name: 'an environment added there survives a rename here',
			two: (s: EnvironmentsStore) => void s.add('qa'),
			one: (s: EnvironmentsStore) => s.rename('a', 'local'),
			want: [{ name: 'local' }, { name: 'qa' }]
		},
		{
			name: 'an environment removed there is not brought back by a variable removed here',
			two: (s: EnvironmentsStore) => s.remove('a'),
			one: (s: EnvironmentsStore) => void s.removeVariable('host'),
			want: []
		}
	])('$name', async ({ one, two, want }) => {
		const [first, second] = await windows();
		two(second);
		await second.settled();
		one(first);
		await first.settled();
		expect(stored()).toMatchObject(want);
		expect(stored()).toHaveLength(want.length);
		// The other window reads the change when it next loads.
		await second.loadForProject('p1');
		expect(second.envs).toEqual(stored());
	});

	it('rows made before this window read the other one\'s edit take nothing of it away', async () => {
		const [first, second] = await windows();
		const rows = { host: 'h' };
		second.setVariable('token', 't');
		await second.settled();
		await first.reload();
		first.setVariables('a', { host: 'h', other: 'o' }, rows);
		await first.settled();
		expect(stored()[0]!.variables).toEqual({ host: 'h', token: 't', other: 'o' });
		expect(first.envs[0]!.variables).toEqual({ host: 'h', token: 't', other: 'o' });
	});

	it('the editor\'s rows take in a change made elsewhere and keep what is typed here', () => {
		const row = (name: string, value: string) => ({ name, value });
		const cases: { rows: { name: string; value: string }[]; from: Record<string, string>; to: Record<string, string>; want: { name: string; value: string }[] }[] = [
			// added there, beside a row still being typed here
			{ rows: [row('host', 'h'), row('', '')], from: { host: 'h' }, to: { host: 'h', token: 't' }, want: [row('host', 'h'), row('', ''), row('token', 't')] },
			// changed there
			{ rows: [row('host', 'h')], from: { host: 'h' }, to: { host: 'h2' }, want: [row('host', 'h2')] },
			// removed there, unless edited here since
			{ rows: [row('host', 'h'), row('port', '81')], from: { host: 'h', port: '80' }, to: {}, want: [row('port', '81')] }
		];
		for (const c of cases) expect(rowsFollowing(c.rows, c.from, c.to)).toEqual(c.want);
	});

	it('a window that reloads shows what the other saved, and keeps its own choice', async () => {
		const [first, second] = await windows();
		second.setVariable('token', 't');
		void second.add('qa');
		await second.settled();
		first.select({ source: 'project', name: 'dev' });
		await first.reload();
		expect(first.envs.map((e) => [e.name, e.variables])).toEqual([['dev', { host: 'h', token: 't' }], ['qa', {}]]);
		expect(first.selection).toEqual({ source: 'project', name: 'dev' });
		// An edit made here before the reload is stored first, then read back.
		first.setVariable('port', '80');
		await first.reload();
		expect(first.envs[0]!.variables).toEqual({ host: 'h', token: 't', port: '80' });
	});

	it('keeps a secret name the other window added', async () => {
		native.on('secret_set', () => null);
		native.on('secret_delete', () => null);
		native.saved.set('settings.json', { 'secretNames:p1': ['A'] });
		const [one, two] = [new SecretNamesStore(file), new SecretNamesStore(new KeyValueFile('settings.json', { autoSave: true }))];
		await one.loadForProject('p1');
		await two.loadForProject('p1');
		await two.set('B', 'v', true);
		await two.settled();
		await one.set('C', 'v', true);
		await one.remove('A');
		await one.settled();
		expect(saved()['secretNames:p1']).toEqual(['B', 'C']);
	});
});

describe('secret names', () => {
	it('stores values through the secrets store and lists each name once, sorted', async () => {
		native.on('secret_set', () => null);
		const store = new SecretNamesStore(file);
		await store.loadForProject('p1');
		await store.set(' b ', 'one', true);
		await store.set('b', 'two', false);
		await store.set('B', 'x', true);
		expect(store.names).toEqual(['B', 'b']);
		expect(native.argsOf('secret_set')).toEqual([
			{ projectId: 'p1', key: 'b', value: 'one', keychain: true },
			{ projectId: 'p1', key: 'b', value: 'two', keychain: false },
			{ projectId: 'p1', key: 'B', value: 'x', keychain: true }
		]);
		await store.settled();
		expect(saved()['secretNames:p1']).toEqual(['B', 'b']);
	});

	it('passes secrets-store failures on and keeps the list', async () => {
		native.on('secret_set', () => {
			throw 'keychain locked';
		});
		native.on('secret_delete', () => {
			throw 'keychain locked';
		});
		native.saved.set('settings.json', { 'secretNames:p1': ['A'] });
		const store = new SecretNamesStore(file);
		await store.loadForProject('p1');
		await expect(store.set('B', 'v', true)).rejects.toBe('keychain locked');
		await expect(store.remove('A')).rejects.toBe('keychain locked');
		expect(store.names).toEqual(['A']);
	});

	it('does nothing once the project is closed', async () => {
		native.on('secret_set', () => null);
		const store = new SecretNamesStore(file);
		await store.loadForProject('p1');
		store.clear();
		await store.set('A', 'v', true);
		expect([store.names, native.argsOf('secret_set')]).toEqual([[], []]);
	});

	it('deletes a secret and its name', async () => {
		native.on('secret_delete', () => null);
		native.saved.set('settings.json', { 'secretNames:p1': ['A', 'B'] });
		const store = new SecretNamesStore(file);
		await store.loadForProject('p1');
		await store.remove('A');
		expect(store.names).toEqual(['B']);
		expect(native.argsOf('secret_delete')).toEqual([{ projectId: 'p1', key: 'A' }]);
	});

	it('names the store a value went to', () => {
		expect(secretSavedText('T', false)).toBe('Secret "T" saved to the encrypted file');
	});
});
