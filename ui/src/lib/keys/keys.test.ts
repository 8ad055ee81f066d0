import { describe, expect, it, vi } from 'vitest';
import { FakeNative } from '$lib/ipc/fake';
import { KeyValueFile } from '$lib/ipc';
import { COMMANDS, KeybindingStore, chordOf, formatChord, type ChordEvent } from './keybindings.svelte';
import { dispatchKey, type KeyTarget } from './dispatch';
import { ShortcutRecorder } from './recorder.svelte';
import { claimFind, openResponseFind } from '$lib/response/findClaim';

const press = (code: string, key: string, mods: Partial<ChordEvent> = {}) => ({
	code,
	key,
	ctrlKey: false,
	metaKey: false,
	altKey: false,
	shiftKey: false,
	...mods,
	preventDefault: vi.fn()
});

function freshStore(saved?: Record<string, unknown>) {
	const native = new FakeNative().withStores();
	if (saved) native.saved.set('keybindings.json', saved);
	return { native, store: new KeybindingStore(new KeyValueFile('keybindings.json', { autoSave: true })) };
}

describe('chordOf', () => {
	it.each([
		['KeyF', 'F', { ctrlKey: true, shiftKey: true }, 'mod+shift+f'],
		['KeyB', '∫', { metaKey: true, altKey: true }, 'mod+alt+b'],
		['Numpad3', '3', { ctrlKey: true }, 'mod+3'],
		['NumpadAdd', '+', { ctrlKey: true }, 'mod+='],
		['NumpadSubtract', '-', { ctrlKey: true }, 'mod+-'],
		['NumpadEnter', 'Enter', { ctrlKey: true }, 'mod+enter'],
		['BracketRight', '}', { ctrlKey: true, shiftKey: true }, 'mod+shift+]'],
		['Comma', ',', { ctrlKey: true }, 'mod+,'],
		['IntlBackslash', '<', { ctrlKey: true }, 'mod+<'],
		['F5', 'F5', {}, null],
		['ShiftLeft', 'Shift', { shiftKey: true }, null]
	])('%s with %s gives %s', (code, key, mods, chord) => {
		expect(chordOf(press(code, key, mods))).toBe(chord);
	});
});

describe('formatChord', () => {
	it.each([
		['mod+shift+f', false, 'Ctrl+Shift+F'],
		['mod+shift+f', true, '⌘⇧F'],
		['mod+=', false, 'Ctrl++'],
		['mod+-', false, 'Ctrl+−'],
		['mod+alt+enter', true, '⌘⌥↵'],
		['mod+escape', false, 'Ctrl+Esc'],
		['mod+\\', false, 'Ctrl+\\'],
		['mod+,', false, 'Ctrl+,'],
		['', false, '']
	])('%s (mac %s) shows %s', (chord, mac, text) => {
		expect(formatChord(chord, mac)).toBe(text);
	});
});

describe('KeybindingStore', () => {
	it('loads overrides and falls back to defaults', async () => {
		const { store } = freshStore({ overrides: { 'panel.left': 'mod+l' } });
		await store.init();
		expect(store.binding('panel.left')).toBe('mod+l');
		expect(store.binding('panel.bottom')).toBe('mod+j');
		expect(store.binding('nope')).toBe('');
	});

	it('leaves the defaults when the file cannot be read', async () => {
		new FakeNative();
		const store = new KeybindingStore(new KeyValueFile('keybindings.json', { autoSave: true }));
		await store.init();
		expect(store.commandForChord('mod+b')?.id).toBe('panel.left');
	});

	it('writes each change and drops an override equal to the default', async () => {
		const { native, store } = freshStore();
		await store.setBinding('tab.new', 'mod+shift+n');
		expect(native.saved.get('keybindings.json')).toEqual({ overrides: { 'tab.new': 'mod+shift+n' } });
		await store.setBinding('tab.new', 'mod+t');
		expect(store.isCustomized('tab.new')).toBe(false);
		expect(native.saved.get('keybindings.json')).toEqual({ overrides: {} });
	});

	it('lets the earlier command in table order answer a chord bound twice', async () => {
		const { store } = freshStore();
		await store.setBinding('panel.left', 'mod+j');
		expect(store.commandForChord('mod+j')?.id).toBe('panel.left');
		expect(store.binding('panel.bottom')).toBe('mod+j');
		expect(store.conflict('mod+j', 'panel.left')).toBeUndefined();
		expect(store.conflict('mod+j', 'panel.bottom')?.id).toBe('panel.left');
	});

	it('resets one or all overrides', async () => {
		const { store } = freshStore({ overrides: { 'zoom.in': 'mod+i', 'zoom.out': 'mod+u' } });
		await store.init();
		await store.reset('zoom.in');
		expect(store.overrides).toEqual({ 'zoom.out': 'mod+u' });
		await store.resetAll();
		expect(store.overrides).toEqual({});
	});
});

function target(bindings: KeybindingStore, over: Partial<KeyTarget> = {}): KeyTarget & { ran: string[] } {
	const ran: string[] = [];
	return {
		ran,
		commandForChord: (c) => bindings.commandForChord(c),
		dialogOpen: () => false,
		projectOpen: () => true,
		tabCount: () => 2,
		recentOtherProjects: () => [],
		openProject: (id) => ran.push(`project:${id}`),
		activateTab: (i) => ran.push(`tab:${i}`),
		cycleTabs: (s) => ran.push(`cycle:${s}`),
		focusInCodeEditor: () => false,
		run: (id) => ran.push(id),
		...over
	};
}

describe('dispatchKey', () => {
	const ctrl = (code: string, key: string, mods: Partial<ChordEvent> = {}) => press(code, key, { ctrlKey: true, ...mods });

	it('runs global commands and those of any screen without a project, but not project ones', () => {
		const t = target(new KeybindingStore(), { projectOpen: () => false, tabCount: () => 0, recentOtherProjects: () => ['a', 'b'] });
		expect(dispatchKey(ctrl('Comma', ','), t)).toBe(true);
		expect(dispatchKey(ctrl('KeyO', 'o'), t)).toBe(true);
		expect(dispatchKey(ctrl('Digit2', '2'), t)).toBe(true);
		expect(dispatchKey(ctrl('KeyB', 'b'), t)).toBe(false);
		expect(dispatchKey(ctrl('KeyN', 'n'), t)).toBe(false);
		expect(t.ran).toEqual(['settings.open', 'folder.open', 'project:b']);
	});

	it('stops project commands while a dialog is open', () => {
		const t = target(new KeybindingStore(), { dialogOpen: () => true });
		expect(dispatchKey(ctrl('KeyB', 'b'), t)).toBe(false);
		expect(dispatchKey(ctrl('KeyO', 'o'), t)).toBe(false);
		expect(dispatchKey(ctrl('Digit0', '0'), t)).toBe(true);
		expect(t.ran).toEqual(['zoom.reset']);
	});

	it('leaves yielding chords to a focused code editor', () => {
		const inEditor = target(new KeybindingStore(), { focusInCodeEditor: () => true });
		const event = ctrl('Enter', 'Enter');
		expect(dispatchKey(event, inEditor)).toBe(false);
		expect(event.preventDefault).not.toHaveBeenCalled();
		const outside = target(new KeybindingStore());
		expect(dispatchKey(ctrl('Enter', 'Enter'), outside)).toBe(true);
		expect(outside.ran).toEqual(['request.send']);
	});

	it.each([
		['Digit2', '2', {}, true, 'tab:1'],
		['Digit3', '3', {}, false, undefined],
		['BracketLeft', '{', { shiftKey: true }, true, 'cycle:-1'],
		['Tab', 'Tab', {}, true, 'cycle:1']
	])('fixed chord %s (shift %o): handled %s', (code, key, mods, result, ran) => {
		const t = target(new KeybindingStore());
		expect(dispatchKey(ctrl(code, key, mods), t)).toBe(result);
		expect(t.ran[0]).toBe(ran);
	});

	it('opens the n-th recent project when no tab is open, up to five', () => {
		const t = target(new KeybindingStore(), { tabCount: () => 0, recentOtherProjects: () => ['a', 'b', 'c', 'd', 'e', 'f'] });
		expect(dispatchKey(ctrl('Digit2', '2'), t)).toBe(true);
		expect(dispatchKey(ctrl('Digit6', '6'), t)).toBe(false);
		expect(t.ran).toEqual(['project:b']);
	});

	it('never runs a command rebound onto a fixed chord', async () => {
		const { store } = freshStore();
		await store.setBinding('tab.new', 'mod+1');
		const t = target(store);
		dispatchKey(ctrl('Digit1', '1'), t);
		expect(t.ran).toEqual(['tab:0']);
	});

	it('ignores presses without Ctrl or ⌘', () => {
		const t = target(new KeybindingStore());
		expect(dispatchKey(press('KeyB', 'b', { altKey: true }), t)).toBe(false);
	});
});

describe('the find key', () => {
	// A stand-in for elements: `inside` says whether the panel contains it.
	const el = (tag: 'input' | 'div', inside: boolean) => ({ tag, inside, matches: (s: string) => tag === 'input' && s.includes('input') });
	const panel = { contains: (node: unknown) => (node as { inside: boolean }).inside } as unknown as Element;

	it.each([
		['nothing focused', null, true],
		['a field in the response', el('input', true), true],
		['a plain element elsewhere', el('div', false), true],
		['a field outside the response', el('input', false), false]
	])('opens the response find with %s: %s', (_name, focused, opens) => {
		const open = vi.fn();
		const release = claimFind({ root: () => panel, open });
		expect(openResponseFind(focused)).toBe(opens);
		expect(open).toHaveBeenCalledTimes(opens ? 1 : 0);
		release();
		expect(openResponseFind(focused)).toBe(false);
	});
});

describe('ShortcutRecorder', () => {
	it('warns on a conflict and binds on the second press', async () => {
		const { store } = freshStore();
		const recorder = new ShortcutRecorder(store);
		recorder.start('panel.left');
		expect(recorder.press(press('KeyJ', 'j', { ctrlKey: true }))).toBe('conflict');
		expect(recorder.conflictLabel).toBe('Toggle response panel');
		expect(recorder.press(press('KeyJ', 'j', { ctrlKey: true }))).toBe('set');
		await Promise.resolve();
		expect(store.binding('panel.left')).toBe('mod+j');
		expect(recorder.recording).toBeNull();
	});

	it.each([
		['Escape', 'Escape', {}, 'cancelled'],
		['KeyX', 'x', {}, 'ignored'],
		['KeyX', 'x', { altKey: true }, 'set']
	])('%s with %o is %s', (code, key, mods, outcome) => {
		const recorder = new ShortcutRecorder(freshStore().store);
		recorder.start('tab.new');
		expect(recorder.press(press(code, key, mods))).toBe(outcome);
	});

	it('binding a command back to its default removes its override', async () => {
		const { store } = freshStore({ overrides: { 'tab.new': 'mod+y' } });
		await store.init();
		const recorder = new ShortcutRecorder(store);
		recorder.start('tab.new');
		recorder.press(press('KeyT', 't', { ctrlKey: true }));
		await Promise.resolve();
		expect(store.isCustomized('tab.new')).toBe(false);
	});
});

it('the table holds the sixteen commands with distinct default chords', () => {
	expect(COMMANDS).toHaveLength(16);
	expect(new Set(COMMANDS.map((c) => c.default)).size).toBe(16);
});
