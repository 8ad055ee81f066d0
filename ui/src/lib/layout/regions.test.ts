import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { FakeNative } from '$lib/ipc/fake';
import { KeyValueFile } from '$lib/ipc';
import { RegionStore, SAVE_DELAY_MS, REGION_DEFAULTS } from './regions.svelte';
import { PinboardStore, pinAge } from './pinboard.svelte';
import { followPanel, onPanelClaimedElsewhere, onPanelClosed, windowId } from './panelEvents';

let native: FakeNative;
const saved = () => native.saved.get('panels.json');

beforeEach(() => {
	vi.useFakeTimers();
	native = new FakeNative().withStores();
	native.on('open_panel_window', () => {
		throw 'no window';
	});
	native.on('close_panel_window', () => {});
});
afterEach(() => {
	vi.useRealTimers();
	native.uninstall();
});

async function loaded(stored?: Record<string, unknown>) {
	if (stored) native.saved.set('panels.json', stored);
	const store = new RegionStore(new KeyValueFile('panels.json', { autoSave: false }));
	await store.init();
	return store;
}

describe('regions', () => {
	it('starts with the navigator at 22 % and neither the Response nor the right region', async () => {
		const store = await loaded();
		expect(store.ready).toBe(true);
		expect(store.regions).toEqual(REGION_DEFAULTS);
	});

	it('overlays stored fields on each region’s defaults', async () => {
		const store = await loaded({ regions: { bottom: { open: true } } });
		expect(store.regions.bottom).toEqual({ open: true, size: 32, active: 'response' });
		expect(store.regions.left).toEqual(REGION_DEFAULTS.left);
	});

	it('keeps the defaults and still becomes ready when the file cannot be read', async () => {
		native.on('plugin:store|load', () => {
			throw 'unreadable';
		});
		const store = await loaded();
		expect(store.ready).toBe(true);
		store.toggle('left');
		await vi.advanceTimersByTimeAsync(SAVE_DELAY_MS);
		expect(native.argsOf('plugin:store|save')).toEqual([]);
	});

	it('saves once, 250 ms after the last of several changes', async () => {
		const store = await loaded();
		store.toggle('bottom');
		await vi.advanceTimersByTimeAsync(SAVE_DELAY_MS - 50);
		store.setActive('right', 'ai');
		await vi.advanceTimersByTimeAsync(SAVE_DELAY_MS - 50);
		expect(saved()).toBeUndefined();
		await vi.advanceTimersByTimeAsync(50);
		expect(native.argsOf('plugin:store|save').length).toBe(1);
		expect(saved()?.regions).toMatchObject({ bottom: { open: true }, right: { open: true, active: 'ai' } });
	});

	it('saves the pane layout under its own key, unchanged', async () => {
		const store = await loaded({ paneforge: { 'dock-h': '[20,80]' } });
		expect(store.paneStorage.getItem('dock-h')).toBe('[20,80]');
		store.paneStorage.setItem('dock-v', '[70,30]');
		await vi.advanceTimersByTimeAsync(SAVE_DELAY_MS);
		expect(saved()?.paneforge).toEqual({ 'dock-h': '[20,80]', 'dock-v': '[70,30]' });
	});

	it('reopens an automatically hidden region, but not one closed by hand', async () => {
		const store = await loaded({ regions: { bottom: { open: true } } });
		store.autoHide('bottom');
		expect(store.regions.bottom).toMatchObject({ open: false, autoHidden: true });
		store.autoRestore('bottom');
		expect(store.regions.bottom.open).toBe(true);
		store.open('bottom', false);
		store.autoHide('bottom');
		store.autoRestore('bottom');
		expect(store.regions.bottom.open).toBe(false);
	});

	it('keeps a popped-out panel marked when its window fails to open, until re-docked', async () => {
		const store = await loaded();
		await store.popOut('response');
		expect(store.isDetached('response')).toBe(true);
		await store.redock('response');
		expect(store.isDetached('response')).toBe(false);
		expect(native.argsOf('close_panel_window')).toEqual([{ panelId: 'response' }]);
	});

	it('marks a panel re-docked when its window says it closed', async () => {
		const store = await loaded();
		await store.popOut('pinboard');
		const stop = onPanelClosed((panel) => store.markRedocked(panel as 'pinboard'));
		native.event('panel-closed', { panel: 'pinboard' });
		stop();
		expect(store.detached).toEqual([]);
	});
});

describe('panel windows', () => {
	it('show the main window that detached them, and say so when their window is asked to close', async () => {
		const emitted: unknown[] = [];
		native.on('plugin:event|emit', (args) => void emitted.push(args));
		const shown: unknown[] = [];
		const stop = followPanel('response', (payload) => shown.push(payload));
		native.event('panel-state', { panel: 'response', payload: 'from A', owner: 'A' });
		native.event('panel-state', { panel: 'response', payload: 'from B', owner: 'B' });
		native.event('panel-state', { panel: 'pinboard', payload: 'other panel', owner: 'A' });
		native.event('panel-claim', { panel: 'response', owner: 'B' });
		native.event('panel-state', { panel: 'response', payload: 'A again', owner: 'A' });
		native.event('panel-state', { panel: 'response', payload: 'B now', owner: 'B' });
		expect(shown).toEqual(['from A', 'B now']);
		await native.requestClose();
		stop();
		expect(emitted).toEqual([
			{ event: 'panel-sync-request', payload: {} },
			{ event: 'panel-closed', payload: { panel: 'response' } }
		]);
	});

	it('leave a main window that another one took the panel from', async () => {
		const store = await loaded();
		await store.popOut('response');
		const stop = onPanelClaimedElsewhere((panel) => store.markRedocked(panel as 'response'));
		native.event('panel-claim', { panel: 'response', owner: windowId });
		expect(store.isDetached('response')).toBe(true);
		native.event('panel-claim', { panel: 'response', owner: 'other' });
		stop();
		expect(store.isDetached('response')).toBe(false);
	});
});

describe('pinboard', () => {
	it('keeps one item per value, newest first, at most 50', () => {
		const board = new PinboardStore();
		board.add('  token-a  ', undefined, 'header');
		board.add('b', 'B');
		board.add('token-a');
		expect(board.items.map((i) => [i.value, i.label])).toEqual([
			['token-a', 'token-a'],
			['b', 'B']
		]);
		for (let i = 0; i < 50; i++) board.add(`v${i}`);
		expect(board.items.length).toBe(50);
		expect(board.items.some((i) => i.value === 'b')).toBe(false);
		board.add('   ');
		expect(board.items[0]!.value).toBe('v49');
	});

	it.each([
		[59_999, '59s'],
		[60_000, '1m'],
		[3_599_999, '59m'],
		[7_200_000, '2h']
	])('shows an age of %i ms as %s', (ms, text) => {
		expect(pinAge(0, ms)).toBe(text);
	});
});
