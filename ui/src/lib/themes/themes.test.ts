import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import { FakeNative } from '$lib/ipc/fake';
import { ThemeStore, themeSlug, acceptedToken, BUILT_IN_THEMES, type CustomTheme, type ThemeDom } from './themes.svelte';
import tokenValues from './token-values.json';
import { ThemeEditor, defaultTokens } from './themeEditor.svelte';
import { editorThemeData } from './editorTheme';
import { setToastSink } from '$lib/app/toast';

class FakeDom implements ThemeDom {
	css: string | null = null;
	attr: string | null = null;
	dark = false;
	stored: string | null = null;
	setCustomCss(css: string) {
		this.css = css;
	}
	setThemeAttr(cssId: string | null) {
		this.attr = cssId;
	}
	setDark(dark: boolean) {
		this.dark = dark;
	}
	read() {
		return this.stored;
	}
	write(text: string) {
		this.stored = text;
	}
}

let native: FakeNative;
let files: Map<string, CustomTheme>;
beforeEach(() => {
	native = new FakeNative();
	files = new Map();
	native.on('themes_list', () => [...files.values()]);
	native.on('theme_write', ({ theme }) => void files.set((theme as CustomTheme).id, theme as CustomTheme));
	native.on('theme_delete', ({ id }) => void files.delete(String(id)));
});
afterEach(() => native.uninstall());

const ocean: CustomTheme = { id: 'ocean', label: 'Ocean', dark: true, tokens: { '--background': '#001122' } };

function started(stored: unknown = null) {
	const dom = new FakeDom();
	dom.stored = stored === null ? null : typeof stored === 'string' ? stored : JSON.stringify(stored);
	const store = new ThemeStore(dom);
	store.init();
	return { dom, store };
}

describe('theme store', () => {
	it('lists the thirteen built-ins with Dark as the default', () => {
		expect(BUILT_IN_THEMES.length).toBe(13);
		const { dom, store } = started();
		expect([store.current.id, dom.attr, dom.dark]).toEqual(['dark', null, true]);
	});

	it.each([['not json'], [{ id: 'gone' }]])('starts dark when the stored record is %j', (stored) => {
		const { store } = started(stored);
		expect(store.current.id).toBe('dark');
	});

	it('applies and remembers GitHub Light', () => {
		const { dom, store } = started();
		store.set('github-light');
		expect([dom.attr, dom.dark]).toEqual(['github-light', false]);
		expect(JSON.parse(dom.stored!)).toEqual({ id: 'github-light', cssId: 'github-light', dark: false });
		store.set('no-such-theme');
		expect(store.current.id).toBe('github-light');
	});

	it('shows a stored custom theme at start and replaces it by Dark when its project lacks the file', async () => {
		const { dom, store } = started({ id: 'ocean', cssId: 'custom:ocean', dark: true, tokens: ocean.tokens });
		expect(dom.attr).toBe('custom:ocean');
		expect(dom.css).toBe(':root[data-theme="custom:ocean"] { --background: #001122; }');
		await store.loadForProject('/p');
		expect([store.current.id, dom.attr]).toEqual(['dark', null]);
	});

	it('re-applies a current custom theme from the project, and drops it when the project closes', async () => {
		files.set('ocean', { ...ocean, tokens: { '--background': '#abcdef' } });
		const { dom, store } = started({ id: 'ocean', cssId: 'custom:ocean', dark: true, tokens: ocean.tokens });
		await store.loadForProject('/p');
		expect(dom.css).toContain('#abcdef');
		expect(store.all.at(-1)).toMatchObject({ family: 'Custom', swatch: ['#abcdef', '#fafaf9', '#3a86c8'] });
		await store.loadForProject(null);
		expect([store.current.id, store.custom]).toEqual(['dark', []]);
	});

	it('keeps no custom themes when listing them fails', async () => {
		native.on('themes_list', () => {
			throw 'no such command';
		});
		const { store } = started();
		await store.loadForProject('/p');
		expect(store.custom).toEqual([]);
	});
});

describe('theme tokens', () => {
	const hostile: [string, string][] = [
		['--primary', 'red; } body { background-image: url(http://127.0.0.1/x) }'],
		['--a', 'x { y'],
		['--b', 'x } y'],
		['--c', 'URL(http://127.0.0.1/x)'],
		['--d', "@Import 'x'"],
		['--e', '\\75rl(x)'],
		['color', 'red'],
		['--x y', 'red'],
		['--', 'red']
	];

	it.each(hostile)('leaves %j out of the style sheet and names it', async (name, value) => {
		files.set('t', { id: 't', label: 'T', dark: true, tokens: { [name]: value, '--fine': '#fff' }, refusedTokens: ['--native'] });
		const told: string[] = [];
		const previous = setToastSink((_kind, message, description) => told.push(`${message}: ${description}`));
		try {
			const { dom, store } = started();
			await store.loadForProject('/p');
			store.set('t');
			expect(dom.css).toBe(':root[data-theme="custom:t"] { --fine: #fff; }');
			expect(JSON.parse(dom.stored!).tokens).toEqual({ '--fine': '#fff' });
			expect(told).toEqual([`Theme "T" leaves out tokens: --native, ${name}`]);
		} finally {
			setToastSink(previous);
		}
	});

	// The one table of value forms, which the native side and the boot script read too.
	it.each(tokenValues.accepted)('takes the value %j', (value) => {
		expect(acceptedToken('--t', value)).toBe(true);
	});
	it.each(tokenValues.refused)('refuses the value %j', (value) => {
		expect(acceptedToken('--t', value)).toBe(false);
	});

	it('gives every token the editor starts from a value it takes', () => {
		for (const [name, value] of Object.entries(defaultTokens())) expect(acceptedToken(name, value), name).toBe(true);
	});

	it('applies a stored record without the tokens it refuses', () => {
		const { dom } = started({ id: 'x', cssId: 'custom:x', dark: true, tokens: { '--ok': '1px', '--bad': 'a;b' } });
		expect(dom.css).toBe(':root[data-theme="custom:x"] { --ok: 1px; }');
	});
});

describe('theme editor', () => {
	it.each([
		['My Theme!', 'my-theme'],
		['  --Ünï code__x  ', 'n-code__x'],
		['!!!', 'theme']
	])('slugs %j as %j', (label, slug) => {
		expect(themeSlug(label)).toBe(slug);
	});

	it('saves a new theme under the slug of its label and applies it', async () => {
		const { store } = started();
		const editor = new ThemeEditor(store, () => '/p');
		editor.startNew();
		editor.draft!.label = 'My Theme!';
		editor.preview();
		expect(store.current.cssId).toBe('custom:my-theme');
		await editor.save();
		expect(files.get('my-theme')).toEqual({ id: 'my-theme', label: 'My Theme!', dark: true, tokens: defaultTokens() });
		expect([store.current.id, store.current.family, editor.draft]).toEqual(['my-theme', 'Custom', null]);
	});

	it('duplicates Nord as a dark copy with the default tokens, and cancel goes back', () => {
		const { store } = started();
		store.set('github-light');
		const editor = new ThemeEditor(store, () => '/p');
		editor.duplicate(store.byId('nord')!);
		expect(editor.draft).toEqual({ id: '', label: 'Nord copy', dark: true, tokens: defaultTokens() });
		editor.cancel();
		expect(store.current.id).toBe('github-light');
	});

	it('deletes the current custom theme and falls back to Dark', async () => {
		files.set('ocean', ocean);
		const { store } = started();
		await store.loadForProject('/p');
		store.set('ocean');
		await new ThemeEditor(store, () => '/p').remove('ocean');
		expect(store.current.id).toBe('dark');
	});
});

it('derives the editor colours from the style variables', () => {
	const palette: Record<string, string> = { '--primary': '#112233', '--background': '#000000' };
	const data = editorThemeData((v) => palette[v] ?? '#ffffff', false);
	expect(data.base).toBe('vs');
	expect(data.rules.find((r) => r.token === 'keyword')).toEqual({ token: 'keyword', foreground: '112233', fontStyle: 'bold' });
	expect(data.colors['editor.background']).toBe('#000000');
});
