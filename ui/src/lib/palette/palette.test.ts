import { describe, expect, it } from 'vitest';
import {
	PaletteState,
	ROOT_ENDPOINT_LIMIT,
	matchesQuery,
	matchingPins,
	matchingThemes,
	mcpSetupCommand,
	paletteEntries,
	rootView,
	runPaletteShortcut,
	type EndpointItem,
	type PaletteFacts
} from './palette.svelte';

const facts = (over: Partial<PaletteFacts> = {}): PaletteFacts => ({
	darkTheme: false,
	vim: false,
	agentAccess: false,
	endpointCount: 0,
	providerCount: 0,
	specViews: { graph: true, changes: true, drift: true, authMap: true, wrapped: true },
	activeTabIsEndpoint: false,
	tabActive: false,
	aiAvailable: false,
	collectionsDirty: false,
	workspaceOpen: false,
	environments: [],
	...over
});

const NO_SPEC_VIEWS = { graph: false, changes: false, drift: false, authMap: false, wrapped: false };

const entries = (over: Partial<PaletteFacts> = {}) => paletteEntries(facts(over), () => undefined, () => {});
const ids = (over: Partial<PaletteFacts> = {}) => entries(over).map((e) => e.id);

describe('matchesQuery', () => {
	it.each([
		['', 'anything', true],
		['  dark   th ', 'Switch to Dark Theme', true],
		['dark light', 'Switch to Dark Theme', false],
		['GET /pets', 'GET /pets/{id} Find pet Petstore', true]
	])('%j in %j: %s', (query, text, result) => {
		expect(matchesQuery(query, text)).toBe(result);
	});
});

describe('paletteEntries', () => {
	it.each([
		[1, 6],
		[2, 4],
		[0, 0]
	])('with %i providers the Spec group holds %i entries', (providerCount, count) => {
		expect(entries({ providerCount }).filter((e) => e.group === 'Spec')).toHaveLength(count);
	});

	it.each([
		[1, ['spec.history']],
		[2, []],
		[0, []]
	])('without the spec views, %i providers show %j in the Spec group', (providerCount, shown) => {
		const spec = entries({ providerCount, specViews: NO_SPEC_VIEWS }).filter((e) => e.group === 'Spec');
		expect(spec.map((e) => e.id)).toEqual(shown);
	});

	it.each([
		['graph', 'spec.graph'],
		['changes', 'spec.changes'],
		['drift', 'spec.drift'],
		['authMap', 'auth.map'],
		['wrapped', 'spec.wrapped']
	] as const)('the %s view alone shows %s beside the version history', (view, id) => {
		const spec = entries({ providerCount: 1, specViews: { ...NO_SPEC_VIEWS, [view]: true } }).filter((e) => e.group === 'Spec');
		expect(spec.map((e) => e.id).sort()).toEqual([id, 'spec.history'].sort());
	});

	it.each([
		['endpoint.goto', { endpointCount: 1 }],
		['chain.prereqs', { activeTabIsEndpoint: true }],
		['ai.ask', { aiAvailable: true }],
		['workspace.save', { collectionsDirty: true }],
		['workspace.refresh', { workspaceOpen: true }],
		['view.form', { tabActive: true }],
		['tab.close', { tabActive: true }]
	] as const)('%s is shown only when its condition holds', (id, over) => {
		expect(ids()).not.toContain(id);
		expect(ids(over)).toContain(id);
	});

	it('without AI assist offers the way to it in place of its entries', () => {
		expect(ids()).toContain('ai.setup');
		expect(ids({ aiAvailable: true })).not.toContain('ai.setup');
	});

	it.each([
		[{ darkTheme: true }, 'theme.toggle', 'Switch to Light Theme'],
		[{ darkTheme: false }, 'theme.toggle', 'Switch to Dark Theme'],
		[{ vim: true }, 'settings.vim', 'Settings: Disable Vim Mode'],
		[{ vim: false }, 'settings.vim', 'Settings: Enable Vim Mode (coming soon)'],
		[{ agentAccess: true }, 'settings.agent', 'Agent Access: Disable (MCP)']
	])('with %o, %s reads %j', (over, id, label) => {
		expect(entries(over).find((e) => e.id === id)?.label).toBe(label);
	});

	it('lists one entry per environment option', () => {
		const env = entries({ environments: [{ source: 'project', name: 'staging' }] }).at(-1);
		expect(env).toMatchObject({ id: 'env.project.staging', label: 'Environment: staging', group: 'Environment' });
	});

	it('page entries switch the page and keep the palette open; others pass their value to the action', async () => {
		const acted: unknown[] = [];
		const pages: string[] = [];
		const list = paletteEntries(facts({ darkTheme: true, endpointCount: 1 }), (id, arg) => void acted.push([id, arg]), (p) => pages.push(p));
		const run = (id: string) => list.find((e) => e.id === id)!.run();
		expect(run('theme.pick')).toBe(false);
		expect(run('endpoint.goto')).toBe(false);
		await run('theme.toggle');
		await run('settings.poll.30000');
		expect(pages).toEqual(['theme', 'endpoints']);
		expect(acted).toEqual([
			['theme.toggle', 'light'],
			['settings.poll.30000', 30000]
		]);
	});
});

describe('rootView', () => {
	const endpoint = (i: number): EndpointItem => ({ providerId: 'p', endpointId: `e${i}`, providerName: 'Petstore', method: 'GET', path: `/pets/${i}`, title: `Pet ${i}` });
	const many = Array.from({ length: 12 }, (_, i) => endpoint(i));

	it('shows endpoints only for a query, at most eight', () => {
		expect(rootView('', entries(), many).endpoints).toHaveLength(0);
		expect(rootView('pets', entries(), many).endpoints).toHaveLength(ROOT_ENDPOINT_LIMIT);
	});

	it('groups matches in heading order and leaves empty groups out', () => {
		const view = rootView('dark th', entries(), []);
		expect(view.groups).toEqual([{ heading: 'Preferences', entries: [expect.objectContaining({ label: 'Switch to Dark Theme' })] }]);
		expect(rootView('', entries({ tabActive: true, environments: [] }), []).groups.map((g) => g.heading)).toEqual([
			'Preferences',
			'Workspace',
			'View',
			'Environment'
		]);
	});
});



it('themes match on family and label together, pins on label and value', () => {
	expect(matchingThemes('github dark', [{ family: 'GitHub', label: 'GitHub Dark' }, { family: 'Nord', label: 'Nord' }])).toHaveLength(1);
	expect(matchingPins('token abc', [{ label: 'token', value: 'abc123' }, { label: 'id', value: 'abc' }])).toHaveLength(1);
});

it('toggle reopens on the root page, show opens on the page asked for', () => {
	const state = new PaletteState();
	state.show('pinboard');
	expect([state.open, state.initialPage]).toEqual([true, 'pinboard']);
	state.toggle();
	state.toggle();
	expect([state.open, state.initialPage]).toEqual([true, 'root']);
});

it.each([
	['mod+k', true, 'root'],
	['mod+shift+p', true, 'root'],
	['mod+shift+v', true, 'pinboard'],
	['mod+p', false, null],
	[null, false, null]
] as const)('the window shortcut %s opens the palette: %s', (chord, taken, page) => {
	const state = new PaletteState();
	state.initialPage = 'theme';
	expect(runPaletteShortcut(chord, state)).toBe(taken);
	expect(state.open).toBe(taken);
	if (page) expect(state.initialPage).toBe(page);
	if (chord === 'mod+k') {
		runPaletteShortcut(chord, state);
		expect(state.open).toBe(false);
	}
});

it('the MCP setup line quotes the header', () => {
	expect(mcpSetupCommand('http://127.0.0.1:7777/mcp', 't0k')).toBe(
		'claude mcp add --transport http morvane http://127.0.0.1:7777/mcp --header "Authorization: Bearer t0k"'
	);
});
