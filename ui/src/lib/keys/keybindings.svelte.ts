// The rebindable commands, the fixed chords, the chord notation and the user's overrides kept
// in keybindings.json.
import { storeFiles, type KeyValueFile } from '$lib/ipc';

/** Where a command runs: with a project open, on any screen (no dialog open), or always. */
export type CommandScope = 'project' | 'window' | 'global';

export interface CommandDef {
	id: string;
	label: string;
	category: string;
	default: string;
	scope: CommandScope;
	/** The chord is left to the code editor while it has the focus. */
	yieldsToMonaco: boolean;
}

const def = (id: string, label: string, category: string, chord: string, scope: CommandScope = 'project', yieldsToMonaco = false): CommandDef => ({
	id,
	label,
	category,
	default: chord,
	scope,
	yieldsToMonaco
});

// Table order decides which command answers a chord bound twice.
export const COMMANDS: readonly CommandDef[] = [
	def('panel.left', 'Toggle left panel', 'View', 'mod+b'),
	def('panel.bottom', 'Toggle response panel', 'View', 'mod+j'),
	def('panel.right', 'Toggle pinboard panel', 'View', 'mod+alt+b'),
	def('search.project', 'Search project', 'View', 'mod+shift+f'),
	def('search.buffer', 'Find in view', 'View', 'mod+f', 'project', true),
	def('request.new', 'New request', 'Requests', 'mod+n'),
	def('request.save', 'Save request', 'Requests', 'mod+s'),
	def('request.send', 'Send request', 'Requests', 'mod+enter', 'project', true),
	def('tab.new', 'New tab', 'Tabs', 'mod+t'),
	def('tab.reopen', 'Reopen closed tab', 'Tabs', 'mod+shift+t'),
	def('tab.close', 'Close tab', 'Tabs', 'mod+w'),
	def('folder.open', 'Open folder', 'Project', 'mod+o', 'window'),
	def('settings.open', 'Open settings', 'Application', 'mod+,', 'global'),
	def('zoom.in', 'Zoom in', 'Application', 'mod+=', 'global'),
	def('zoom.out', 'Zoom out', 'Application', 'mod+-', 'global'),
	def('zoom.reset', 'Reset zoom', 'Application', 'mod+0', 'global')
];

export const FIXED_CHORDS: readonly { label: string; category: string; chord: string }[] = [
	{ label: 'Open command palette', category: 'Application', chord: 'mod+k' },
	{ label: 'Go to tab 1…9', category: 'Tabs', chord: 'mod+1' },
	{ label: 'Next tab', category: 'Tabs', chord: 'mod+tab' },
	{ label: 'Previous tab', category: 'Tabs', chord: 'mod+shift+tab' }
];

/** Categories in the order they first occur in the table. */
export const CATEGORIES: readonly string[] = [...new Set(COMMANDS.map((c) => c.category))];

const CODE_TOKENS: Record<string, string> = {
	BracketRight: ']',
	BracketLeft: '[',
	Backslash: '\\',
	Comma: ',',
	Period: '.',
	Slash: '/',
	Equal: '=',
	NumpadAdd: '=',
	Minus: '-',
	NumpadSubtract: '-',
	Backquote: '`',
	Enter: 'enter',
	NumpadEnter: 'enter',
	Tab: 'tab',
	Escape: 'escape',
	Space: 'space'
};

export type ChordEvent = Pick<KeyboardEvent, 'code' | 'key' | 'ctrlKey' | 'metaKey' | 'altKey' | 'shiftKey'>;

/** The key token of the physical key, or null when the key has none. */
export function keyToken(code: string, key: string): string | null {
	const letter = /^Key([A-Z])$/.exec(code);
	if (letter) return letter[1]!.toLowerCase();
	const digit = /^(?:Digit|Numpad)([0-9])$/.exec(code);
	if (digit) return digit[1]!;
	if (code in CODE_TOKENS) return CODE_TOKENS[code]!;
	return [...key].length === 1 ? key.toLowerCase() : null;
}

/** The chord of a key press: held modifiers in the order mod, alt, shift, then the key. */
export function chordOf(event: ChordEvent): string | null {
	const token = keyToken(event.code, event.key);
	if (token === null) return null;
	const parts: string[] = [];
	if (event.ctrlKey || event.metaKey) parts.push('mod');
	if (event.altKey) parts.push('alt');
	if (event.shiftKey) parts.push('shift');
	parts.push(token);
	return parts.join('+');
}

/** Splits a chord into its modifiers and key; a trailing "+" is the key itself. */
export function parseChord(chord: string): { modifiers: string[]; key: string } {
	if (chord.endsWith('++')) return { modifiers: chord.slice(0, -2).split('+').filter(Boolean), key: '+' };
	const parts = chord.split('+');
	return { modifiers: parts.slice(0, -1), key: parts.at(-1) ?? '' };
}

export const isMacPlatform = (): boolean =>
	typeof navigator !== 'undefined' && /Mac|iPhone|iPad/.test(navigator.platform ?? '');

const KEY_LABELS: Record<string, string> = { enter: '↵', escape: 'Esc', space: 'Space', tab: 'Tab', '=': '+', '-': '−' };
const MAC_MODIFIERS: Record<string, string> = { mod: '⌘', alt: '⌥', shift: '⇧' };
const OTHER_MODIFIERS: Record<string, string> = { mod: 'Ctrl', alt: 'Alt', shift: 'Shift' };

/** Display text of a chord; the modifiers follow the platform. */
export function formatChord(chord: string, mac = isMacPlatform()): string {
	if (!chord) return '';
	const { modifiers, key } = parseChord(chord);
	const keyLabel = KEY_LABELS[key] ?? (/^[a-z]$/.test(key) ? key.toUpperCase() : key);
	const names = mac ? MAC_MODIFIERS : OTHER_MODIFIERS;
	const mods = modifiers.map((m) => names[m] ?? m);
	return mac ? [...mods, keyLabel].join('') : [...mods, keyLabel].join('+');
}

export const commandDef = (id: string): CommandDef | undefined => COMMANDS.find((c) => c.id === id);

export class KeybindingStore {
	overrides = $state<Record<string, string>>({});

	constructor(private readonly file: KeyValueFile = storeFiles.keybindings) {}

	async init(): Promise<void> {
		try {
			const stored = await this.file.get<Record<string, unknown>>('overrides');
			const clean: Record<string, string> = {};
			if (stored && typeof stored === 'object') {
				for (const [id, chord] of Object.entries(stored)) if (typeof chord === 'string' && chord) clean[id] = chord;
			}
			this.overrides = clean;
		} catch {
			this.overrides = {};
		}
	}

	binding(id: string): string {
		return this.overrides[id] ?? commandDef(id)?.default ?? '';
	}

	commandForChord(chord: string): CommandDef | undefined {
		return COMMANDS.find((c) => this.binding(c.id) === chord);
	}

	/** The other command that already answers the chord. */
	conflict(chord: string, id: string): CommandDef | undefined {
		const owner = this.commandForChord(chord);
		return owner && owner.id !== id ? owner : undefined;
	}

	isCustomized(id: string): boolean {
		return id in this.overrides;
	}

	async setBinding(id: string, chord?: string | null): Promise<void> {
		const next = { ...this.overrides };
		if (!chord || chord === commandDef(id)?.default) delete next[id];
		else next[id] = chord;
		this.overrides = next;
		await this.write();
	}

	reset(id: string): Promise<void> {
		return this.setBinding(id, null);
	}

	async resetAll(): Promise<void> {
		this.overrides = {};
		await this.write();
	}

	private async write(): Promise<void> {
		// A failed write keeps the change for this window's life.
		await this.file.set('overrides', $state.snapshot(this.overrides)).catch(() => {});
	}
}

export const keybindings = new KeybindingStore();
