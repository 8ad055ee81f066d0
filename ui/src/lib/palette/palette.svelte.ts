// The command palette: its open state and page, the query matching, and the entries of every
// page as plain data for the dialog to show.
export type PalettePage = 'root' | 'endpoints' | 'theme' | 'pinboard';
export type PaletteGroup = 'Preferences' | 'Workspace' | 'Spec' | 'View' | 'Environment';
export const PALETTE_GROUPS: readonly PaletteGroup[] = ['Preferences', 'Workspace', 'Spec', 'View', 'Environment'];
export const ROOT_ENDPOINT_LIMIT = 8;
export const POLL_SECONDS = [5, 10, 30, 60] as const;

export const PLACEHOLDERS: Record<PalettePage, string> = {
	root: 'Type a command or search…',
	endpoints: 'Search endpoints…',
	theme: 'Select a color theme…',
	pinboard: 'Search pinned values…'
};

export class PaletteState {
	open = $state(false);
	initialPage = $state<PalettePage>('root');

	/** Where the focus was when the palette opened, so that closing it gives the focus back. */
	returnTo: HTMLElement | null = null;

	show(page: PalettePage = 'root'): void {
		this.initialPage = page;
		this.#remember();
		this.open = true;
	}

	toggle(): void {
		if (!this.open) {
			this.initialPage = 'root';
			this.#remember();
		}
		this.open = !this.open;
	}

	#remember(): void {
		if (this.open || typeof document === 'undefined') return;
		const active = document.activeElement;
		this.returnTo = active instanceof HTMLElement && active !== document.body ? active : null;
	}
}

export const palette = new PaletteState();

/**
 * The palette's window shortcuts, apart from its dialog so that they work before the dialog's
 * code is in. Answers whether the chord was one of them.
 */
export function runPaletteShortcut(chord: string | null, state: PaletteState = palette): boolean {
	if (chord === 'mod+k' || chord === 'mod+shift+p') state.toggle();
	else if (chord === 'mod+shift+v') state.show('pinboard');
	else return false;
	return true;
}

/** Every whitespace-separated part of the query occurs in the lower-case text. */
export function matchesQuery(query: string, text: string): boolean {
	const parts = query.trim().toLowerCase().split(/\s+/).filter(Boolean);
	const hay = text.toLowerCase();
	return parts.every((part) => hay.includes(part));
}

/** What an entry's action answers: false keeps the palette open on another page. */
export type EntryResult = boolean | void | Promise<boolean | void>;

export interface PaletteEntry {
	id: string;
	label: string;
	group: PaletteGroup;
	run: () => EntryResult;
}

export type SpecView = 'graph' | 'changes' | 'drift' | 'authMap' | 'wrapped';

/** What the entries depend on, read each time the palette renders. */
export interface PaletteFacts {
	darkTheme: boolean;
	vim: boolean;
	agentAccess: boolean;
	endpointCount: number;
	providerCount: number;
	/** Which of the spec views behind the Spec entries, other than the version history, the page has. */
	specViews: Record<SpecView, boolean>;
	activeTabIsEndpoint: boolean;
	tabActive: boolean;
	aiAvailable: boolean;
	collectionsDirty: boolean;
	workspaceOpen: boolean;
	environments: { source: string; name: string }[];
}

/** Runs the action behind an entry id; `arg` carries the entry's value where it has one. */
export type PaletteAct = (id: string, arg?: string | number) => EntryResult;

type Row = [id: string, label: string, group: PaletteGroup, shown?: boolean, arg?: string | number];

export function paletteEntries(facts: PaletteFacts, act: PaletteAct, goTo: (page: PalettePage) => void): PaletteEntry[] {
	const anyProvider = facts.providerCount > 0;
	const oneProvider = facts.providerCount === 1;
	const specView = (shown: boolean, view: SpecView) => shown && facts.specViews[view];
	const page = (p: PalettePage) => () => {
		goTo(p);
		return false;
	};
	const rows: Row[] = [
		['theme.pick', 'Change Color Theme…', 'Preferences'],
		['theme.toggle', facts.darkTheme ? 'Switch to Light Theme' : 'Switch to Dark Theme', 'Preferences', true, facts.darkTheme ? 'light' : 'dark'],
		['settings.open', 'Open Settings', 'Preferences'],
		['settings.json', 'Open Settings (JSON)', 'Preferences'],
		['settings.shortcuts', 'Keyboard Shortcuts', 'Preferences'],
		['settings.themes', 'Manage Themes', 'Preferences'],
		['app.about', 'About Morvane', 'Preferences'],
		['app.check-updates', 'Check for Updates…', 'Preferences'],
		['zoom.in', 'Zoom In', 'Preferences'],
		['zoom.out', 'Zoom Out', 'Preferences'],
		['zoom.reset', 'Reset Zoom', 'Preferences'],
		...POLL_SECONDS.map((n): Row => [`settings.poll.${n * 1000}`, `Settings: Spec Poll Interval — ${n}s`, 'Preferences', true, n * 1000]),
		['settings.vim', facts.vim ? 'Settings: Disable Vim Mode' : 'Settings: Enable Vim Mode (coming soon)', 'Preferences'],
		['settings.agent', facts.agentAccess ? 'Agent Access: Disable (MCP)' : 'Agent Access: Enable (MCP)', 'Preferences'],
		['agent.view', 'Show Agent', 'Workspace'],
		['agent.activity', 'Show Agent Activity', 'Workspace'],
		['settings.agent.copy', 'Copy MCP Setup for Claude Code', 'Preferences'],
		['provider.add', 'Add OpenAPI URL…', 'Workspace'],
		['request.new', 'New Request', 'Workspace'],
		['request.import', 'Import Requests (curl, HAR, Postman)…', 'Workspace'],
		['endpoint.goto', 'Go to Endpoint…', 'Workspace', facts.endpointCount > 0],
		['chain.prereqs', 'Build Prerequisites for This Endpoint', 'Workspace', facts.activeTabIsEndpoint],
		['project.switch', 'Switch Project…', 'Workspace'],
		['workspace.open', 'Open Folder…', 'Workspace'],
		['search.project', 'Search Project…', 'Workspace'],
		['history.show', 'Show History', 'Workspace'],
		['cookies.show', 'Show Cookies', 'Workspace'],
		['agentTools.show', 'Show Published Agent Tools', 'Workspace'],
		['mocks.show', 'Show Mocks', 'Workspace'],
		['scripts.show', 'Show Scripts', 'Workspace'],
		['ai.ask', 'Ask AI About This API…', 'Workspace', facts.aiAvailable],
		['ai.draft', 'Draft a Request with AI…', 'Workspace', facts.aiAvailable],
		// Without a key the AI entries say where one goes.
		['ai.setup', 'Ask AI: Switch On AI Assist and Add an Anthropic Key (Settings › AI)…', 'Workspace', !facts.aiAvailable],
		['spec.graph', 'Show API Graph', 'Spec', specView(anyProvider, 'graph')],
		['spec.changes', 'Show Spec Changes', 'Spec', specView(anyProvider, 'changes')],
		['spec.drift', 'Show Contract Drift', 'Spec', specView(anyProvider, 'drift')],
		['auth.map', 'Show Auth Map', 'Spec', specView(anyProvider, 'authMap')],
		['spec.history', 'Show Version History', 'Spec', oneProvider],
		['spec.wrapped', 'Spec Wrapped ✨', 'Spec', specView(oneProvider, 'wrapped')],
		['pinboard.show', 'Show Pinboard', 'Workspace'],
		['workspace.save', 'Save Collection', 'Workspace', facts.collectionsDirty],
		['workspace.refresh', 'Refresh Collections', 'Workspace', facts.workspaceOpen],
		['view.editor', 'View: Editor', 'View', facts.tabActive, 'editor'],
		['view.docs', 'View: Docs', 'View', facts.tabActive, 'docs'],
		['view.form', 'View: Form', 'View', facts.tabActive, 'form'],
		['tab.close', 'Close Tab', 'View', facts.tabActive],
		['env.manage', 'Manage Environments…', 'Environment'],
		['auth.manage', 'Manage Auth Providers…', 'Environment'],
		...facts.environments.map((e): Row => [`env.${e.source}.${e.name}`, `Environment: ${e.name}`, 'Environment', true, `${e.source}:${e.name}`])
	];
	const pages: Record<string, PalettePage> = { 'theme.pick': 'theme', 'endpoint.goto': 'endpoints', 'pinboard.show': 'pinboard' };
	return rows
		.filter(([, , , shown]) => shown !== false)
		.map(([id, label, group, , arg]) => ({ id, label, group, run: id in pages ? page(pages[id]!) : () => act(id, arg) }));
}

export interface EndpointItem {
	providerId: string;
	endpointId: string;
	providerName: string;
	method: string;
	path: string;
	title: string;
}

export const endpointSearchText = (e: EndpointItem) => [e.method, e.path, e.title, e.providerName].join(' ');

export interface RootView {
	endpoints: EndpointItem[];
	groups: { heading: PaletteGroup; entries: PaletteEntry[] }[];
}

/** The root page: matching endpoints (only for a query) above the matching entries by group. */
export function rootView(query: string, entries: PaletteEntry[], endpoints: EndpointItem[]): RootView {
	const shownEndpoints = query.trim()
		? endpoints.filter((e) => matchesQuery(query, endpointSearchText(e))).slice(0, ROOT_ENDPOINT_LIMIT)
		: [];
	const matching = entries.filter((e) => matchesQuery(query, e.label));
	const groups = PALETTE_GROUPS.map((heading) => ({ heading, entries: matching.filter((e) => e.group === heading) })).filter(
		(g) => g.entries.length > 0
	);
	return { endpoints: shownEndpoints, groups };
}

export const matchingEndpoints = (query: string, endpoints: EndpointItem[]) =>
	endpoints.filter((e) => matchesQuery(query, endpointSearchText(e)));

export const matchingThemes = <T extends { family: string; label: string }>(query: string, themes: T[]) =>
	themes.filter((t) => matchesQuery(query, `${t.family} ${t.label}`));

export const matchingPins = <T extends { label: string; value: string }>(query: string, pins: T[]) =>
	pins.filter((p) => matchesQuery(query, `${p.label} ${p.value}`));

/** The command line that registers the running MCP server with Claude Code. */
export const mcpSetupCommand = (url: string, token: string) =>
	`claude mcp add --transport http morvane ${url} --header "Authorization: Bearer ${token}"`;
