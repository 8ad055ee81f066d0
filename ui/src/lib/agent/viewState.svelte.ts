// The Agent view's state per editor tab; a tab opened for one session starts on it, over 30 days.
export type Range = '1h' | '24h' | '7d' | '30d';
export type AgentTab = 'events' | 'changes' | 'session' | 'settings';
export type DetailTab = 'request' | 'response' | 'effect' | 'io' | 'approval';

export interface AgentViewState {
	range: Range;
	search: string;
	tab: AgentTab;
	session: string;
	showReads: boolean;
	selectedId: number | null;
	detailTab: DetailTab;
}

export const RANGES: Record<Range, { label: string; ms: number }> = {
	'1h': { label: 'Last hour', ms: 3_600_000 },
	'24h': { label: 'Last 24 hours', ms: 86_400_000 },
	'7d': { label: 'Last 7 days', ms: 7 * 86_400_000 },
	'30d': { label: 'Last 30 days', ms: 30 * 86_400_000 }
};

const states = new Map<string, AgentViewState>();

export function agentViewState(tabKey: string, instance: string | null): AgentViewState {
	const known = states.get(tabKey);
	if (known) return known;
	const state = $state<AgentViewState>({
		range: instance ? '30d' : '24h',
		search: '',
		tab: 'events',
		session: instance ?? 'all',
		showReads: false,
		selectedId: null,
		detailTab: 'request'
	});
	states.set(tabKey, state);
	return state;
}
