// The response panel's view state per editor tab, kept with the tab's other UI sections.
import { tabUi } from '$lib/tabs/tabUi.svelte';
import type { ResponseTab } from './format';

export interface ResponseViewState {
	tab: ResponseTab | null;
	sseTab: 'events' | 'raw' | 'headers' | 'console';
	preview: string | null;
	hexShown: number;
	previewBlockRemote: boolean;
	folded: string[];
	foldedFor: string | null;
	find: { open: boolean; query: string; caseSensitive: boolean; index: number };
	filterOpen: boolean;
	filter: string;
	renderAnyway: boolean | null;
	diffBase: string;
	diffExample: string | null;
}

export function newResponseView(): ResponseViewState {
	const view = $state<ResponseViewState>({
		tab: null,
		sseTab: 'events',
		preview: null,
		hexShown: 0,
		previewBlockRemote: true,
		folded: [],
		foldedFor: null,
		find: { open: false, query: '', caseSensitive: false, index: 0 },
		filterOpen: false,
		filter: '',
		renderAnyway: null,
		diffBase: 'example',
		diffExample: null
	});
	return view;
}

/** The tab's view state, or a fresh one that lives as long as the caller keeps it. */
export const responseViewFor = (key: string | null | undefined): ResponseViewState =>
	key == null ? newResponseView() : tabUi.section(key, 'response', newResponseView);
