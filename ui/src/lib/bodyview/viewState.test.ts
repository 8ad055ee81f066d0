// The body view's state lives in the editor tab's "response" section: rendered again from that
// state (after a tab switch) a view shows what the user left, and a new response drops only
// what belonged to the old one.
import { render } from 'svelte/server';
import { describe, expect, it } from 'vitest';
import BodyView from './BodyView.svelte';
import ResponsePanel from '$lib/response/ResponsePanel.svelte';
import { followResponse, newResponseView, responseKey, responseViewFor, type ResponseViewState } from '$lib/response/view.svelte';
import { tabUi } from '$lib/tabs/tabUi.svelte';

const json = { body: '{"user":{"name":"Alice"},"id":1}', headers: { 'content-type': 'application/json' } };
const png = { body: '\uFFFD', bodyBase64: 'iVBORw0KGgo=', headers: { 'content-type': 'image/png' } };
const html = { body: '<p>hi</p>', headers: { 'content-type': 'text/html' } };
const big = { body: `"${'x'.repeat(2_100_000)}"`, headers: { 'content-type': 'application/json' } };

function kept(change: Partial<ResponseViewState>): ResponseViewState {
	return Object.assign(newResponseView(), { foldedFor: 'r', ...change });
}

describe('the body view rendered from kept state', () => {
	it.each([
		['the chosen tab', json, { tab: 'raw' }, /border-primary[^>]*data-body-tab="raw"/],
		['the open filter and its query', json, { filterOpen: true, filter: 'name' }, 'value="name"'],
		['the folds of this response', json, { folded: [1] }, 'aria-label="Expand user"'],
		['the open find bar and its query', json, { find: { open: true, query: 'Alice', caseSensitive: false, index: 0 } }, '1 of 1'],
		['the chosen preview kind', png, { preview: 'hex' }, 'data-preview="hex"'],
		['fetching external resources', html, { tab: 'preview', previewBlockRemote: false }, 'are being fetched from the network']
	] as const)('keeps %s', (_, props, change, shown) => {
		const view = kept(change as Partial<ResponseViewState>);
		expect(render(BodyView, { props: { ...props, view, responseKey: 'r' } }).body).toMatch(shown);
	});

	it('renders a large body anyway only for the response and pretty setting it was chosen for', () => {
		const shown = (renderAnyway: string) => render(BodyView, { props: { ...big, view: kept({ renderAnyway }), responseKey: 'r' } }).body;
		expect(shown('r:true')).not.toContain('Render anyway');
		expect(shown('other:true')).toContain('Render anyway');
		expect(shown('r:false')).toContain('Render anyway');
	});

	it('ignores folds made for another response', () => {
		const view = kept({ folded: [1] });
		expect(render(BodyView, { props: { ...json, view, responseKey: 'next' } }).body).not.toContain('aria-label="Expand user"');
	});
});

describe('a new response in the same tab', () => {
	it('drops folds, hex length, find position and the open find bar, and keeps what the user chose to look at', () => {
		const view = kept({ tab: 'raw', preview: 'hex', hexShown: 32768, folded: [1], filterOpen: true, filter: 'id', previewBlockRemote: false });
		view.find = { open: true, query: 'a', caseSensitive: true, index: 3 };
		followResponse(view, 'r');
		expect([view.folded, view.hexShown, view.find.index]).toEqual([[1], 32768, 3]);
		followResponse(view, 'r2');
		expect(view).toMatchObject({ foldedFor: 'r2', folded: [], hexShown: 0, find: { open: false, query: 'a', caseSensitive: true, index: 0 } });
		expect(view).toMatchObject({ tab: 'raw', preview: 'hex', filterOpen: true, filter: 'id', previewBlockRemote: false });
	});

	it('is told apart from the last one by its object, not its text', () => {
		const a = { body: '{}' };
		expect(responseKey(a)).toBe(responseKey(a));
		expect(responseKey({ body: '{}' })).not.toBe(responseKey(a));
	});
});

describe('find on the Headers tab', () => {
	it('marks matches in names and values and counts them', () => {
		const response = { status: 200, headers: { 'content-type': 'text/plain', 'x-trace': 'plain-1' }, body: 'ok', duration_ms: 1 };
		const view = responseViewFor('tab-h');
		Object.assign(view, { tab: 'headers', find: { open: true, query: 'plain', caseSensitive: false, index: 1 } });
		const markup = render(ResponsePanel, { props: { response, sendId: 'tab-h' } }).body;
		expect(markup).toContain('2 of 2');
		expect(markup).toContain('text/<mark>plain</mark>');
		expect(markup).toContain('<mark class="find-active" data-active>plain</mark>-1');
		tabUi.clear();
	});
});
