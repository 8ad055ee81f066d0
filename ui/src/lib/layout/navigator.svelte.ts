// The navigator's state: which section it shows and its filter.
import type { NavSection } from '$lib/settings/schema';

export interface NavSectionDef {
	key: NavSection;
	label: string;
	placeholder: string | null;
}

export const NAV_SECTION_DEFS: NavSectionDef[] = [
	{ key: 'providers', label: 'API providers', placeholder: 'Filter endpoints…' },
	{ key: 'auth', label: 'Auth providers', placeholder: 'Filter auth providers…' },
	{ key: 'chains', label: 'Chains', placeholder: 'Filter chains…' },
	{ key: 'gateways', label: 'Gateways', placeholder: 'Filter gateways…' },
	{ key: 'scripts', label: 'Scripts', placeholder: 'Filter scripts…' },
	{ key: 'langgraph', label: 'LangGraph', placeholder: 'Filter agent runs…' },
	{ key: 'independent', label: 'Independent requests', placeholder: 'Filter requests…' },
	{ key: 'tunnels', label: 'Tunnels', placeholder: null }
];

/** Every section that exists now: tunnels only with the cloud features on. */
export const existingSections = (showCloud: boolean) => NAV_SECTION_DEFS.filter((s) => showCloud || s.key !== 'tunnels');

/** The sections of the bar: those not hidden, plus the shown one. */
export function barSections(showCloud: boolean, hidden: readonly string[], shown: NavSection): NavSectionDef[] {
	return existingSections(showCloud).filter((s) => !hidden.includes(s.key) || s.key === shown);
}

/** True when the name holds the trimmed query, ignoring case. */
export const matchesFilter = (query: string, ...names: (string | undefined)[]) => {
	const q = query.trim().toLowerCase();
	return q === '' || names.some((n) => n?.toLowerCase().includes(q));
};

export class NavigatorState {
	shown = $state<NavSection>('providers');
	filter = $state('');
	focus = $state(0);
	/** A collection file the navigator is to open and show, once. */
	reveal = $state<string | null>(null);

	constructor(private readonly openLeft: () => void = () => {}) {}

	/** Shows the saved requests with the collection at `path` open, as after an import into it. */
	showCollection(path: string): void {
		this.show('independent');
		this.reveal = path;
	}

	show(section: NavSection): void {
		if (section !== this.shown) this.filter = '';
		this.shown = section;
		this.openLeft();
	}

	/** Leaves a section that no longer exists. */
	follow(showCloud: boolean): void {
		if (!showCloud && this.shown === 'tunnels') this.shown = 'providers';
	}
}
