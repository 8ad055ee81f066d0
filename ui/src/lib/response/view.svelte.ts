// The response panel's view state per editor tab, kept with the tab's other UI sections.
import { tabUi } from '$lib/tabs/tabUi.svelte';
import type { ResponseTab } from './format';

export interface ResponseViewState {
	tab: ResponseTab | null;
	sseTab: 'events' | 'raw' | 'headers' | 'console';
	preview: string | null;
	hexShown: number;
	previewBlockRemote: boolean;
	/** Line indexes of the pretty model that are folded. */
	folded: number[];
	/** The response the folds, the hex length and the find position belong to. */
	foldedFor: string | null;
	find: { open: boolean; query: string; caseSensitive: boolean; index: number };
	filterOpen: boolean;
	filter: string;
	/** The response and pretty setting the user chose to render anyway. */
	renderAnyway: string | null;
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

/**
 * Makes the view state belong to the response `key`: the folds, the hex length, the find
 * position and the open find bar of another response go; what the user chose to look at (tab,
 * preview kind, filter, find query) stays.
 */
export function followResponse(view: ResponseViewState, key: string): void {
	if (view.foldedFor === key) return;
	// A bar left open would sit over a body it was never asked about.
	if (view.foldedFor !== null) view.find.open = false;
	view.foldedFor = key;
	view.folded = [];
	view.hexShown = 0;
	view.find.index = 0;
}

const responseKeys = new WeakMap<object, string>();
let lastResponseKey = 0;

/** A key naming this exact response object for the page's life. */
export function responseKey(response: object): string {
	let key = responseKeys.get(response);
	if (key === undefined) responseKeys.set(response, (key = `r${++lastResponseKey}`));
	return key;
}
