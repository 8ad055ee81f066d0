import { afterEach, beforeEach, expect, it, vi } from 'vitest';
import { FakeNative } from '$lib/ipc/fake';
import { linkStores } from './wiring';
import { projects } from '$lib/projects/projects.svelte';
import { tabs } from '$lib/tabs/tabs.svelte';

let native: FakeNative;
beforeEach(() => {
	// Just enough of a document for the theme store to apply a theme to.
	const element = { setAttribute() {}, removeAttribute() {}, classList: { toggle() {} }, textContent: '' };
	vi.stubGlobal('document', { documentElement: element, head: { appendChild() {} }, getElementById: () => element });
	vi.stubGlobal('localStorage', { getItem: () => null, setItem() {} });
	native = new FakeNative().withStores();
	native.on('cookies_clear', () => {});
	native.on('list_collections', () => []);
});
afterEach(() => {
	native.uninstall();
	vi.unstubAllGlobals();
});

it('switching projects forgets closed tabs, so none reopens into the other project', async () => {
	linkStores();
	const a = await projects.create('A', '/projects/a');
	const b = await projects.create('B', '/projects/b');
	await projects.open(a);
	tabs.openCollectionRequest('/projects/a/users.yaml', 0, { name: 'List', method: 'GET', url: '/u' });
	tabs.closeActive();
	await projects.open(b);
	tabs.reopenClosed();
	expect(tabs.tabs).toEqual([]);
	expect(native.argsOf('list_collections')).toEqual([{ dir: '/projects/a', unreadable: true }, { dir: '/projects/b', unreadable: true }]);
});
