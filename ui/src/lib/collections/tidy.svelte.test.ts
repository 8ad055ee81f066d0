import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { collectionWriter, fakeStamps, FakeNative } from '$lib/ipc/fake';
import { tabs } from '$lib/tabs/tabs.svelte';
import { ask } from '$lib/app/ask';
import { collections, type Collection } from './collections.svelte';
import { deleteCollection, deleteRequest, duplicateRequest, renameCollection, renameRequest } from './tidy.svelte';

let native: FakeNative;
const stampOf = fakeStamps();

/** The folder listed afresh with the three requests, each open in its tab. */
async function listedWithTabs() {
	files.get('/w/users.yaml')!.requests = ['List', 'Get', 'Create'].map((name) => ({ name, method: 'GET', url: `/${name}` }));
	await collections.openWorkspace('/w');
	await collections.loadFolder('/w/users.yaml');
	tabs.clear();
	collections.requestsOf('/w/users.yaml').forEach((r, i) => tabs.openCollectionRequest('/w/users.yaml', i, structuredClone($state.snapshot(r))));
}
let files: Map<string, Collection>;
const names = (path = '/w/users.yaml') => files.get(path)?.requests?.map((r) => r.name);
const openTabs = () => tabs.tabs.map((t) => (t.doc.kind === 'request' ? `${t.title}@${t.doc.source?.index}` : t.title));

beforeEach(async () => {
	native = new FakeNative();
	files = new Map([['/w/users.yaml', { formatVersion: 2, name: 'Users' }]]);
	native.on('list_collections', () => [...files].map(([path, c]) => ({ path, name: c.name })));
	native.on('read_collection', ({ path, stamped }) => {
		const c = files.get(String(path));
		if (!c) throw `cannot read ${String(path)}: missing`;
		return stamped ? { collection: structuredClone(c), stamp: stampOf(c) } : structuredClone(c);
	});
	native.on('write_collection', collectionWriter(files, stampOf));
	native.on('delete_collection', ({ path }) => void files.delete(String(path)));
	await listedWithTabs();
	vi.spyOn(ask, 'confirm').mockResolvedValue(true);
});
afterEach(() => {
	native.uninstall();
	vi.restoreAllMocks();
});

describe('tidying saved requests', () => {
	it('renames, copies and removes a request with its tabs kept in step', async () => {
		const cases: { act: () => Promise<void>; file: string[]; tabs: string[] }[] = [
			{ act: () => renameRequest('/w/users.yaml', 1, '  Get one '), file: ['List', 'Get one', 'Create'], tabs: ['List@0', 'Get one@1', 'Create@2'] },
			// the copy goes right after its request and opens; the tabs after it move down one
			{ act: () => duplicateRequest('/w/users.yaml', 0), file: ['List', 'List copy', 'Get', 'Create'], tabs: ['List@0', 'Get@2', 'Create@3', 'List copy@1'] },
			// the removed request's tab closes; the tabs after it move up one
			{ act: () => deleteRequest('/w/users.yaml', 1), file: ['List', 'Create'], tabs: ['List@0', 'Create@1'] }
		];
		for (const c of cases) {
			await listedWithTabs();
			await c.act();
			expect(names()).toEqual(c.file);
			expect(collections.requestsOf('/w/users.yaml').map((r) => r.name)).toEqual(c.file);
			expect(openTabs()).toEqual(c.tabs);
		}
	});

	it('finds the request where it is now when the file changed since it was listed', async () => {
		files.get('/w/users.yaml')!.requests!.unshift({ name: 'Pulled', method: 'GET', url: '' });
		await deleteRequest('/w/users.yaml', 1);
		expect(names()).toEqual(['Pulled', 'List', 'Create']);
		// Gone from the file meanwhile: nothing is written over what is there.
		files.get('/w/users.yaml')!.requests = [{ name: 'Other', method: 'GET', url: '' }];
		await renameRequest('/w/users.yaml', 0, 'New');
		expect(names()).toEqual(['Other']);
	});

	it('removes nothing when the confirmation, which names it, is declined', async () => {
		vi.mocked(ask.confirm).mockResolvedValue(false);
		await deleteRequest('/w/users.yaml', 2);
		await deleteCollection('/w/users.yaml');
		expect(vi.mocked(ask.confirm).mock.calls.map(([q]) => q)).toEqual([
			'Delete "Create" from users.yaml? Its open tab closes.',
			'Delete the collection file users.yaml and its 3 requests? The file is removed from the project.'
		]);
		expect(names()).toEqual(['List', 'Get', 'Create']);
		expect(openTabs()).toHaveLength(3);
	});

	it('renames a collection in its file, and deleting it removes the file and closes its tabs', async () => {
		await renameCollection('/w/users.yaml', 'People');
		expect([files.get('/w/users.yaml')?.name, collections.collections.map((c) => c.name)]).toEqual(['People', ['People']]);
		await deleteCollection('/w/users.yaml');
		expect(files.has('/w/users.yaml')).toBe(false);
		expect([collections.collections, collections.openPath, openTabs()]).toEqual([[], null, []]);
	});
});
