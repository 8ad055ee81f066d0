// The theme store: built-in palettes, the project's custom themes, applying and remembering the
// current one.
import { themesList } from '$lib/ipc';
import { toast } from '$lib/app/toast';

export interface ThemeEntry {
	id: string;
	label: string;
	family: string;
	dark: boolean;
	cssId: string | null;
	swatch: [string, string, string];
	tokens?: Record<string, string>;
	/** Tokens of the theme's file left out of its style, by name. */
	refusedTokens?: string[];
}

export interface CustomTheme {
	id: string;
	label: string;
	dark: boolean;
	tokens: Record<string, string>;
	/** Named by the native side when it left tokens of the file out. */
	refusedTokens?: string[];
}

export interface StoredTheme {
	id: string;
	cssId: string | null;
	dark: boolean;
	tokens?: Record<string, string>;
}

export const THEME_STORAGE_KEY = 'morvane-theme';
export const CUSTOM_STYLE_ID = 'morvane-custom-theme';
export const DEFAULT_THEME = 'dark';

const builtIn = (id: string, label: string, family: string, dark: boolean, cssId: string | null, swatch: string): ThemeEntry => ({
	id,
	label,
	family,
	dark,
	cssId,
	swatch: swatch.split(' ') as [string, string, string]
});

export const BUILT_IN_THEMES: ThemeEntry[] = [
	builtIn('light', 'Light', 'Default', false, null, '#ffffff #1c1917 #1a7dc4'),
	builtIn('dark', 'Dark', 'Default', true, null, '#1c1917 #fafaf9 #3a86c8'),
	builtIn('github-light', 'GitHub Light', 'GitHub', false, 'github-light', '#ffffff #1f2328 #0969da'),
	builtIn('github-dark', 'GitHub Dark', 'GitHub', true, 'github-dark', '#0d1117 #e6edf3 #2f81f7'),
	builtIn('gruvbox-light', 'Gruvbox Light', 'Gruvbox', false, 'gruvbox-light', '#fbf1c7 #3c3836 #b57614'),
	builtIn('gruvbox-dark', 'Gruvbox Dark', 'Gruvbox', true, 'gruvbox-dark', '#282828 #ebdbb2 #fabd2f'),
	builtIn('solarized-light', 'Solarized Light', 'Solarized', false, 'solarized-light', '#fdf6e3 #657b83 #268bd2'),
	builtIn('solarized-dark', 'Solarized Dark', 'Solarized', true, 'solarized-dark', '#002b36 #839496 #268bd2'),
	builtIn('dracula', 'Dracula', 'Dracula', true, 'dracula', '#282a36 #f8f8f2 #bd93f9'),
	builtIn('nord', 'Nord', 'Nord', true, 'nord', '#2e3440 #eceff4 #88c0d0'),
	builtIn('catppuccin-mocha', 'Catppuccin Mocha', 'Catppuccin', true, 'catppuccin-mocha', '#1e1e2e #cdd6f4 #cba6f7'),
	builtIn('one-dark', 'One Dark', 'One Dark', true, 'one-dark', '#282c34 #abb2bf #61afef'),
	builtIn('tokyo-night', 'Tokyo Night', 'Tokyo Night', true, 'tokyo-night', '#1a1b26 #a9b1d6 #7aa2f7')
];

const builtInIds = new Set(BUILT_IN_THEMES.map((t) => t.id));
const byIdIn = (list: ThemeEntry[], id: string) => list.find((t) => t.id === id);

/** The functions a token may call: colours, custom properties and arithmetic, none of which loads anything. */
export const TOKEN_FUNCTIONS = new Set([
	'rgb', 'rgba', 'hsl', 'hsla', 'hwb', 'lab', 'lch', 'oklab', 'oklch', 'color', 'color-mix', 'light-dark',
	'var', 'calc', 'min', 'max', 'clamp', 'round', 'mod', 'rem', 'abs', 'sign', 'sin', 'cos', 'tan', 'asin', 'acos',
	'atan', 'atan2', 'pow', 'sqrt', 'hypot', 'log', 'exp', 'cubic-bezier', 'steps', 'linear'
]);

/**
 * Whether a token may become a declaration of the page's style sheet: a custom property whose
 * value is made only of value forms that load nothing (colours, lengths, numbers, keywords, font
 * names, and the functions above), with its quotes and brackets closed and no comment. An allow-list, since a
 * value can reach the network in more ways than `url(` (`image-set("…" 1x)`, `image()`,
 * `cross-fade()`, `src()`). The native side checks the same when it reads a theme file; this holds
 * for tokens that come by any other way, and the boot script in app.html mirrors it.
 */
export function acceptedToken(name: string, value: string): boolean {
	if (!/^--[A-Za-z0-9-]+$/.test(name) || typeof value !== 'string') return false;
	if (!/^[A-Za-z0-9\t #%.,/+*_"'()\u0080-\uffff-]*$/.test(value)) return false;
	// A quote or a comment left open would swallow the declarations after it.
	const unquoted = value.replace(/"[^"]*"|'[^']*'/g, '');
	if (/["']|\/\*/.test(unquoted)) return false;
	let depth = 0;
	for (const c of unquoted) {
		depth += c === '(' ? 1 : c === ')' ? -1 : 0;
		if (depth < 0) return false;
	}
	if (depth !== 0) return false;
	for (const [call] of value.matchAll(/[A-Za-z0-9_-]*\(/g)) {
		const name = call.slice(0, -1).toLowerCase();
		if (name !== '' && !TOKEN_FUNCTIONS.has(name)) return false;
	}
	return true;
}

function acceptedTokens(tokens: Record<string, string>): { tokens: Record<string, string>; refused: string[] } {
	const out: Record<string, string> = {};
	const refused: string[] = [];
	for (const [name, value] of Object.entries(tokens)) {
		if (acceptedToken(name, value)) out[name] = value;
		else refused.push(name);
	}
	return { tokens: out, refused };
}

export function customEntry(theme: CustomTheme): ThemeEntry {
	const { tokens, refused } = acceptedTokens(theme.tokens ?? {});
	const named = [...(theme.refusedTokens ?? []), ...refused];
	return {
		...(named.length > 0 ? { refusedTokens: named } : {}),
		id: theme.id,
		label: theme.label,
		family: 'Custom',
		dark: theme.dark,
		cssId: `custom:${theme.id}`,
		swatch: [tokens['--background'] ?? '#1c1917', tokens['--foreground'] ?? '#fafaf9', tokens['--primary'] ?? '#3a86c8'],
		tokens: { ...tokens }
	};
}

/** Lower-cased, runs of other characters become "-", trimmed of "-"; "theme" when empty. */
export function themeSlug(label: string): string {
	const slug = label
		.toLowerCase()
		.replace(/[^a-z0-9_-]+/g, '-')
		.replace(/^-+|-+$/g, '');
	return slug || 'theme';
}

/** The rule that carries a custom theme's tokens. */
export function customThemeCss(cssId: string, tokens: Record<string, string>): string {
	const body = Object.entries(acceptedTokens(tokens).tokens)
		.map(([name, value]) => `${name}: ${value};`)
		.join(' ');
	return `:root[data-theme=${JSON.stringify(cssId)}] { ${body} }`;
}

/** Where a theme is shown and remembered; the document and local storage in the page. */
export interface ThemeDom {
	setCustomCss(css: string): void;
	setThemeAttr(cssId: string | null): void;
	setDark(dark: boolean): void;
	read(): string | null;
	write(text: string): void;
}

export const documentDom: ThemeDom = {
	setCustomCss(css) {
		let style = document.getElementById(CUSTOM_STYLE_ID);
		if (!style) {
			style = document.createElement('style');
			style.id = CUSTOM_STYLE_ID;
			document.head.appendChild(style);
		}
		style.textContent = css;
	},
	setThemeAttr(cssId) {
		if (cssId === null) document.documentElement.removeAttribute('data-theme');
		else document.documentElement.setAttribute('data-theme', cssId);
	},
	setDark(dark) {
		document.documentElement.classList.toggle('dark', dark);
	},
	read: () => localStorage.getItem(THEME_STORAGE_KEY),
	write: (text) => localStorage.setItem(THEME_STORAGE_KEY, text)
};

export class ThemeStore {
	readonly builtIns = BUILT_IN_THEMES;
	current = $state<ThemeEntry>(byIdIn(BUILT_IN_THEMES, DEFAULT_THEME)!);
	custom = $state<ThemeEntry[]>([]);
	readonly all = $derived([...BUILT_IN_THEMES, ...this.custom]);
	#listeners = new Set<(theme: ThemeEntry) => void>();

	constructor(private readonly dom: ThemeDom = documentDom) {}

	byId(id: string): ThemeEntry | undefined {
		return id === '' ? undefined : byIdIn(this.all, id);
	}

	/** Called after every theme change (the code editors follow it). */
	onChange(listener: (theme: ThemeEntry) => void): () => void {
		this.#listeners.add(listener);
		return () => this.#listeners.delete(listener);
	}

	set(theme: string | ThemeEntry): void {
		const entry = typeof theme === 'string' ? this.byId(theme) : theme;
		if (entry) this.#apply(entry);
	}

	#apply(entry: ThemeEntry): void {
		this.current = entry;
		if (entry.tokens && entry.cssId) this.dom.setCustomCss(customThemeCss(entry.cssId, entry.tokens));
		this.dom.setThemeAttr(entry.cssId);
		this.dom.setDark(entry.dark);
		const stored: StoredTheme = { id: entry.id, cssId: entry.cssId, dark: entry.dark };
		if (entry.tokens) stored.tokens = entry.tokens;
		try {
			this.dom.write(JSON.stringify(stored));
		} catch {
			// The theme is applied even when it cannot be remembered.
		}
		for (const listener of this.#listeners) listener(entry);
	}

	init(): void {
		let stored: Partial<StoredTheme> | null = null;
		try {
			const text = this.dom.read();
			stored = text ? (JSON.parse(text) as Partial<StoredTheme>) : null;
		} catch {
			stored = null;
		}
		const id = typeof stored?.id === 'string' ? stored.id : '';
		if (builtInIds.has(id)) this.current = byIdIn(BUILT_IN_THEMES, id)!;
		else if (id && stored?.tokens && typeof stored.tokens === 'object')
			this.current = customEntry({ id, label: id, dark: !!stored.dark, tokens: stored.tokens });
		this.#apply(this.current);
	}

	#isCustom(entry: ThemeEntry): boolean {
		return !!entry.tokens && !builtInIds.has(entry.id);
	}

	async loadForProject(folder: string | null): Promise<void> {
		if (folder === null) {
			this.custom = [];
			if (this.#isCustom(this.current)) this.set(DEFAULT_THEME);
			return;
		}
		let list: CustomTheme[] = [];
		try {
			const answer = await themesList<CustomTheme[]>(folder);
			list = Array.isArray(answer) ? answer : [];
		} catch {
			list = [];
		}
		this.custom = list.map(customEntry);
		for (const entry of this.custom)
			if (entry.refusedTokens) toast.warning(`Theme "${entry.label}" leaves out tokens`, entry.refusedTokens.join(', '));
		const known = this.byId(this.current.id);
		if (known) this.#apply(known);
		else if (this.#isCustom(this.current)) this.set(DEFAULT_THEME);
	}
}

export const themes = new ThemeStore();
