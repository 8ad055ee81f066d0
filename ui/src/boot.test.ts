// Runs the entry document's inline boot script against a minimal document and storage.
import { describe, expect, it } from 'vitest';
import html from './app.html?raw';
import tokenValues from '$lib/themes/token-values.json';

const script = /<script id="morvane-boot">([\s\S]*?)<\/script>/.exec(html)?.[1] ?? '';

interface Painted {
	dark: boolean;
	dataTheme: string | null;
	fontSize: string;
	styles: { id: string; textContent: string }[];
}

function boot(storage: Record<string, string> | 'refused'): Painted {
	const attributes = new Map<string, string>();
	const classes = new Set<string>();
	const styles: Painted['styles'] = [];
	const root = {
		style: { fontSize: '' },
		setAttribute: (name: string, value: string) => attributes.set(name, String(value)),
		classList: {
			add: (name: string) => classes.add(name),
			toggle: (name: string, on: boolean) => (on ? classes.add(name) : classes.delete(name))
		}
	};
	const document = {
		documentElement: root,
		head: { appendChild: (element: Painted['styles'][number]) => styles.push(element) },
		createElement: () => ({ id: '', textContent: '' })
	};
	const localStorage = {
		getItem(key: string): string | null {
			if (storage === 'refused') throw new Error('storage refused');
			return storage[key] ?? null;
		}
	};
	new Function('document', 'localStorage', script)(document, localStorage);
	return { dark: classes.has('dark'), dataTheme: attributes.get('data-theme') ?? null, fontSize: root.style.fontSize, styles };
}

describe('boot script', () => {
	it('is in the entry document', () => {
		expect(script).toContain('morvane-theme');
	});

	it.each<[string, Record<string, string> | 'refused', Partial<Painted>]>([
		['empty storage paints dark at the default size', {}, { dark: true, dataTheme: null, fontSize: '', styles: [] }],
		['a light built-in theme', { 'morvane-theme': '{"cssId":"github-light","dark":false}' }, { dark: false, dataTheme: 'github-light' }],
		['a theme that is not JSON paints dark', { 'morvane-theme': '{oops' }, { dark: true, dataTheme: null }],
		['a theme stored as null paints dark', { 'morvane-theme': 'null' }, { dark: true }],
		['refused storage paints dark and keeps the size', 'refused', { dark: true, fontSize: '' }],
		['zoom above the range is clamped', { 'morvane-settings': '{"zoom":300}' }, { fontSize: '32.5px' }],
		['zoom below the range is clamped', { 'morvane-settings': '{"zoom":40}' }, { fontSize: '6.5px' }],
		['zoom 100 is 13 px', { 'morvane-settings': '{"zoom":100}' }, { fontSize: '13px' }],
		['zoom stored as text is ignored', { 'morvane-settings': '{"zoom":"120"}' }, { fontSize: '' }],
		['unparsable settings leave the size alone', { 'morvane-settings': '[' }, { fontSize: '' }]
	])('%s', (_, storage, expected) => {
		expect(boot(storage)).toMatchObject(expected);
	});

	it('paints only the token values the theme store takes', () => {
		const tokens: Record<string, string> = {};
		tokenValues.accepted.forEach((value, i) => (tokens[`--ok${i}`] = value));
		tokenValues.refused.forEach((value, i) => (tokens[`--no${i}`] = value));
		const painted = boot({ 'morvane-theme': JSON.stringify({ cssId: 'mine', tokens }) });
		const body = tokenValues.accepted.map((value, i) => `--ok${i}:${value};`).join('');
		expect(painted.styles).toEqual([{ id: 'morvane-custom-theme', textContent: `:root[data-theme="mine"]{${body}}` }]);
	});

	it('paints a custom theme from its tokens in their stored order', () => {
		const painted = boot({
			'morvane-theme': JSON.stringify({ cssId: 'mine', dark: 1, tokens: { '--bg': '#101010', '--fg': '#fafafa' } })
		});
		expect(painted).toMatchObject({ dark: true, dataTheme: 'mine' });
		expect(painted.styles).toEqual([
			{ id: 'morvane-custom-theme', textContent: ':root[data-theme="mine"]{--bg:#101010;--fg:#fafafa;}' }
		]);
	});
});
