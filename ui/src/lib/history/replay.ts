// What the run history view needs of the rest of the page. The send road and the stores that own
// these things fill them in with `linkHistory`; the defaults keep the view working alone.
import { tabs } from '$lib/tabs/tabs.svelte';
import type { Request } from '$lib/tabs/request';
import type { RunRow } from './runs';

export interface HistoryLink {
	/** Counts recorded sends; read inside an effect, so a reactive source reloads the view. */
	historyToken(): number;
	/** Reopens a run: by default as a new request tab. */
	replayRun(request: Request, run: RunRow): void;
	/** The name of the first API provider whose endpoints match the method and URL. */
	providerFor(method: string, url: string): string | null;
	/** Selects the chain of that name when it still exists. */
	selectChain(name: string): void;
}

export const historyLink: HistoryLink = {
	historyToken: () => 0,
	replayRun: (request) => void tabs.newRequestFrom(request),
	providerFor: () => null,
	selectChain: () => {}
};

export function linkHistory(parts: Partial<HistoryLink>): void {
	Object.assign(historyLink, parts);
}

/** A run as the request that reopens it. */
export function runAsRequest(run: Pick<RunRow, 'name' | 'method' | 'url' | 'source'>): Request {
	const name = run.name || run.url;
	if (run.source === 'langgraph') {
		return {
			name,
			protocol: 'langgraph',
			method: 'POST',
			url: run.url,
			headers: { 'Content-Type': 'application/json' },
			langgraph: { input: '', streamMode: 'stream' }
		};
	}
	return { name, protocol: 'http', method: run.method, url: run.url, headers: {} };
}
