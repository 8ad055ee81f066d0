// The body views rendered as markup: which tabs and notes a body gets, and the sandboxed preview.
import { render } from 'svelte/server';
import { describe, expect, it } from 'vitest';
import BodyView from './BodyView.svelte';
import HtmlPreview from './HtmlPreview.svelte';

const html = (props: { body: string; bodyBase64?: string | null; headers: Record<string, string>; baseline?: string | null }) =>
	render(BodyView, { props }).body;
const tabsOf = (markup: string) => [...markup.matchAll(/data-body-tab="([a-z]+)"/g)].map((m) => m[1]);

describe('the body views', () => {
	it('shows JSON in the foldable model with its tabs', () => {
		const markup = html({ body: '{"user":{"name":"Alice"}}', headers: { 'Content-Type': 'application/json' } });
		expect(tabsOf(markup)).toEqual(['body', 'raw']);
		expect(markup).toContain('Collapse all');
		expect(markup).toContain('aria-label="Collapse user"');
		expect(markup).toContain('json-string');
	});

	it('offers Diff only with a baseline', () => {
		const markup = html({ body: '{}', headers: {}, baseline: '{"a":1}' });
		expect(tabsOf(markup)).toEqual(['body', 'raw', 'diff']);
	});

	it('holds a body over 2 MB behind Render anyway, and one over 32 MB for good', () => {
		const ask = html({ body: `"${'x'.repeat(2_100_000)}"`, headers: { 'content-type': 'application/json' } });
		expect(ask).toContain('Render anyway');
		const never = html({ body: 'y'.repeat(33_000_000), headers: {} });
		expect(never).toContain('Too large to pretty-print at all');
		expect(never).not.toContain('Render anyway');
		// Long lines become rows of plain text, so the page draws a window of them.
		expect(never).toContain('data-virtual="on"');
	});

	it('opens a binary body on Preview with hex and base64', () => {
		const markup = html({ body: '\uFFFD', bodyBase64: 'iVBORw0KGgo=', headers: { 'content-type': 'image/png' } });
		expect(tabsOf(markup)).toEqual(['preview', 'body', 'raw']);
		expect(markup).toContain('data-preview="image"');
		expect(markup).toContain('src="data:image/png;base64,iVBORw0KGgo="');
	});

	it('offers a text HTML body a rendered preview', () => {
		expect(tabsOf(html({ body: '<p>hi</p>', headers: { 'content-type': 'text/html' } }))).toEqual(['preview', 'body', 'raw']);
	});
});

describe('the HTML preview', () => {
	const body = '<html><head></head><body><script>parent.webkit.messageHandlers.morvane.postMessage("x")</script></body></html>';

	it('renders in a frame with every sandbox restriction and no referrer', () => {
		const markup = render(HtmlPreview, { props: { body } }).body;
		const frame = /<iframe[^]*?<\/iframe>/.exec(markup)![0];
		expect(frame).toContain('sandbox=""');
		expect(frame).not.toMatch(/allow-/);
		expect(frame).toContain('referrerpolicy="no-referrer"');
		expect(frame).toContain('srcdoc="');
		expect(frame).toContain('Content-Security-Policy');
		expect(markup).toContain('External images, styles and fonts are blocked too.');
	});

	it('fetches external resources only when asked', () => {
		const markup = render(HtmlPreview, { props: { body, blockRemote: false } }).body;
		expect(markup).not.toContain('Content-Security-Policy');
		expect(markup).toContain('External images, styles and fonts are being fetched from the network.');
	});
});
