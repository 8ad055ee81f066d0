import { describe, expect, it } from 'vitest';
import { availableTabs, base64Length, formatDuration, formatSize, reauthChip, selectedTab, sentAsChip, sentRequestText, spokenDuration, statusLabel, timelinePhases, utf8Length } from './format';
import { defaultFileName, saveBlocker, sanitizeFileName } from './save';
import { groupByDomain, matchesSearch, expiryText } from '$lib/send/cookies';
import { EffectiveQuery, inheritedText, proxyText, settingText, tlsText, type EffectiveSettings, type InheritedKey } from '$lib/send/effective';
import type { SendResponse } from '$lib/send/types';

describe('sizes and durations', () => {
	it.each([
		[999, '999 ms'],
		[1000, '1.00 s'],
		[12_345, '12.35 s']
	])('%d ms reads %s', (ms, text) => expect(formatDuration(ms)).toBe(text));

	it.each([
		[1023, '1023 B'],
		[1024, '1.0 kB'],
		[1024 * 1024 - 1, '1024.0 kB'],
		[20 * 1024 * 1024, '20.0 MB']
	])('%d bytes read %s', (n, text) => expect(formatSize(n)).toBe(text));

	it('counts UTF-8 bytes and decoded base64 bytes', () => {
		expect(utf8Length('aé€😀')).toBe(1 + 2 + 3 + 4);
		expect([base64Length('YQ=='), base64Length('YWI='), base64Length('YWJj')]).toEqual([1, 2, 3]);
	});

	it.each([
		[1000, '1 second'],
		[59_400, '59 seconds'],
		[90_000, '2 minutes'],
		[3_600_000, '1 hour'],
		[47 * 3_600_000, '47 hours'],
		[-3 * 86_400_000, '3 days']
	])('%d ms is spoken as %s', (ms, text) => expect(spokenDuration(ms)).toBe(text));
});

describe('chips', () => {
	it.each([
		[30_000, '401 · credential re-minted'],
		[30_001, '401 · token died early'],
		[null, '401 · credential re-minted']
	])('a resolved re-authentication with %s ms left is "%s"', (remaining, label) => {
		expect(reauthChip({ provider: 'idp', triggeredBy: 401, tokenAgeMs: 120_000, advertisedRemainingMs: remaining, resolved: true }).label).toBe(label);
	});

	it('names the sender in an unresolved re-authentication', () => {
		const chip = reauthChip({ provider: 'idp', sender: 'bob', triggeredBy: 403, tokenAgeMs: 1, resolved: false });
		expect(chip).toMatchObject({ label: '403 · credential was not the problem', tone: 'error' });
		expect(chip.detail).toContain('freshly minted credential from idp (as bob)');
	});

	it.each([
		[{ provider: 'idp' }, 'idp', 'Sent as authenticated via idp'],
		[{ provider: 'idp', sender: 'u1', senderLabel: 'Alice' }, 'Alice · idp', 'Sent as u1 via idp']
	])('sent-as chip of %o', (auth, text, title) => expect(sentAsChip(auth)).toEqual({ text, title }));
});

describe('the status shown', () => {
	it("shows a gRPC call's own status, and the HTTP status for everything else", () => {
		const cases: { protocol?: string; status: number; headers?: Record<string, string>; trailers?: Record<string, string>; shown: string }[] = [
			// The transport consumes grpc-status on success: a reply means OK.
			{ protocol: 'grpc', status: 200, shown: '0 OK' },
			{ protocol: 'grpc', status: 500, headers: { 'grpc-status': '5' }, trailers: { 'grpc-status': '5' }, shown: '5 NotFound' },
			{ protocol: 'grpc', status: 500, headers: { 'grpc-status': '16' }, shown: '16 Unauthenticated' },
			{ protocol: 'grpc', status: 500, trailers: { 'grpc-status': '42' }, shown: '42 Unknown' },
			{ protocol: 'grpc', status: 500, shown: '500' },
			{ protocol: 'grpc', status: 500, trailers: { 'grpc-status': 'nope' }, shown: '500' },
			{ protocol: 'http', status: 200, trailers: { 'grpc-status': '0' }, shown: '200' },
			{ status: 404, shown: '404' }
		];
		for (const c of cases) expect(statusLabel(c, c.protocol), JSON.stringify(c)).toBe(c.shown);
	});
});

describe('timeline', () => {
	it.each([
		[null, null, ['reused connection', 'reused connection']],
		[null, 12, ['no lookup needed', null]],
		[3, 12, [null, null]]
	])('DNS %s and connect %s give notes %o', (dns, connect, notes) => {
		const { phases } = timelinePhases({ dnsMs: dns, connectMs: connect, ttfbMs: 30, transferMs: 5, totalMs: 40 });
		expect(phases.slice(0, 2).map((p) => p.note)).toEqual(notes);
	});

	it('derives waiting, scales to the total and reports what no phase claims', () => {
		const t = timelinePhases({ dnsMs: 10, connectMs: 20, ttfbMs: 50, transferMs: 10, totalMs: 100 });
		expect(t.phases.map((p) => p.ms)).toEqual([10, 20, 20, 10]);
		expect(t.phases.map((p) => p.percent)).toEqual([10, 20, 20, 10]);
		expect(t.unaccounted).toBe(40);
	});
});

const response = (over: Partial<SendResponse> = {}): SendResponse => ({ status: 200, headers: {}, body: '', duration_ms: 1, ...over });

describe('tabs', () => {
	it('falls back to the default when the stored tab is gone, and prefers Preview for bytes', () => {
		const tabs = availableTabs(response(), false, false);
		expect(tabs).toEqual(['body', 'raw', 'headers']);
		const plain = { binaryOrLarge: false, hasPreview: false, bodyView: false };
		expect(selectedTab('request', tabs, { ...plain, defaultTab: 'raw' }).tab).toBe('raw');
		expect(selectedTab(null, availableTabs(response(), false, false, false), { ...plain, defaultTab: 'raw' }).tab).toBe('body');
		const withPreview = availableTabs(response({ bodyBase64: 'AA==' }), true, false);
		expect(selectedTab(null, withPreview, { binaryOrLarge: true, hasPreview: true, defaultTab: 'headers', bodyView: false }).tab).toBe('preview');
	});

	// The body view carries Preview and Raw itself: the panel opens Body and tells it which.
	it.each([
		['body', false, false, null, { tab: 'body', bodyTab: null }],
		['raw', false, false, null, { tab: 'body', bodyTab: 'raw' }],
		['headers', false, false, null, { tab: 'headers', bodyTab: null }],
		['headers', true, true, null, { tab: 'body', bodyTab: 'preview' }],
		['raw', true, true, null, { tab: 'body', bodyTab: 'preview' }],
		['headers', true, false, null, { tab: 'headers', bodyTab: null }],
		['raw', true, true, 'headers', { tab: 'headers', bodyTab: null }],
		// A tab chosen inside the body view opens Body, which shows it; one it no longer offers
		// (no Diff here) gives the default.
		['headers', false, false, 'raw', { tab: 'body', bodyTab: null }],
		['raw', false, false, 'body', { tab: 'body', bodyTab: null }],
		['body', true, true, 'diff', { tab: 'body', bodyTab: 'preview' }],
		['headers', false, false, 'diff', { tab: 'headers', bodyTab: null }],
		['headers', false, false, 'preview', { tab: 'headers', bodyTab: null }],
		// An image after a text reply read on Body opens on its picture, not on "not text".
		['headers', true, true, 'body', { tab: 'body', bodyTab: 'preview' }],
		['headers', false, true, 'body', { tab: 'body', bodyTab: null }]
	] as const)('with the body view, default %s, bytes %s, preview %s, stored %s opens %o', (defaultTab, binaryOrLarge, hasPreview, stored, expected) => {
		const tabs = availableTabs(response(), false, false, false);
		const bodyViewTabs = hasPreview ? (['preview', 'body', 'raw'] as const) : (['body', 'raw'] as const);
		expect(selectedTab(stored, tabs, { binaryOrLarge, hasPreview, defaultTab, bodyView: true, bodyViewTabs })).toEqual(expected);
	});

	it('shows each optional tab only with its data', () => {
		const full = response({
			trailers: { 'grpc-status': '0' },
			redirects: [{ status: 301, location: '/x', crossOrigin: false, droppedHeaders: [], followed: true }],
			tests: [{ label: 'status', passed: true }],
			scriptVars: { token: 't' },
			sentRequest: { method: 'GET', url: 'u' }
		});
		expect(availableTabs(full, false, true)).toEqual(['body', 'raw', 'headers', 'trailers', 'timeline', 'diff', 'tests', 'console', 'request']);
	});

	it('writes the sent request as text', () => {
		const text = sentRequestText({ method: 'POST', url: 'http://h/x', query: { a: '1', b: '2' }, headers: { 'Content-Type': 'application/json' }, body: { contentType: 'application/json', content: '{}' } });
		expect(text).toBe('POST http://h/x?a=1&b=2\nContent-Type: application/json\n\n{}');
		expect(sentRequestText({ method: 'GET', url: 'http://h/', query: {} })).toBe('GET http://h/');
	});
});

describe('saving', () => {
	it.each([
		['https://h.test/files/report.final', 'text/csv', 'report.csv'],
		['https://h.test/users', 'application/json; charset=utf-8', 'users.json'],
		['https://h.test', 'application/json', 'response.json'],
		['https://h.test/', 'application/x-unknown', 'response'],
		['https://h.test/report.pdf', 'application/json', 'report.json'],
		['https://h.test/data.2024', 'text/plain', 'data.2024.txt'],
		['https://h.test/a/REPORT.JSON/', 'application/json', 'REPORT.json'],
		['https://h.test/x/%E2%9C%93%20ok%2Fno', 'application/vnd.api+json', '✓ ok-no.json'],
		['https://h.test/x/%E0%A4%A', 'text/markdown', '%E0%A4%A.md'],
		['https://h.test/x/feed', 'image/svg+xml', 'feed.svg'],
		['https://h.test/x/raw', 'application/octet-stream', 'raw.bin']
	])('%s as %s is proposed as %s', (url, type, name) => expect(defaultFileName(url, type)).toBe(name));

	it('cleans a name: separators, reserved and control characters, white space, dots, length', () => {
		expect(sanitizeFileName(' ..a\\b/c<>:"|?*\u0007\t\n d.. ')).toBe('a-b-c d');
		expect([...sanitizeFileName('é'.repeat(100))]).toHaveLength(80);
	});

	it.each([
		[null, 'tab', 'No response yet.'],
		[response({ savable: true }), null, 'Saving works in the docked response panel, not in a detached window.'],
		[response(), 'tab', "The backend isn't holding this response's bytes — it was over the 32 MB keep ceiling, or it was assembled here (a completed SSE stream) rather than buffered by the engine."],
		[response({ savable: true }), '', null]
	])('save blocker of %o with send id %s', (r, id, reason) => expect(saveBlocker(r, id)).toBe(reason));
});

describe('cookie jar view', () => {
	const jar = [
		{ domain: 'b.test', path: '/', name: 'sid', value: 'X1', expires: null },
		{ domain: '', path: '/', name: 'loose', value: 'v', expires: 0 },
		{ domain: 'a.test', path: '/api', name: 'pref', value: 'dark', expires: 1 }
	];
	it('groups by domain in order, searches domain, path, name and value', () => {
		expect(groupByDomain(jar).map((g) => g.title)).toEqual(['(no domain)', 'a.test', 'b.test']);
		expect(jar.filter((c) => matchesSearch(c, 'x1')).map((c) => c.name)).toEqual(['sid']);
		expect(jar.filter((c) => matchesSearch(c, 'test /api')).map((c) => c.name)).toEqual(['pref']);
		expect(expiryText(null)).toBe('Session');
	});
});

describe('inherited settings', () => {
	it.each<[InheritedKey, unknown, string]>([
		['timeoutMs', 0, 'no timeout'],
		['timeoutMs', 250, '250 ms'],
		['timeoutMs', 30_000, '30 s'],
		['timeoutMs', 1_500, '1.5 s'],
		['maxResponseBytes', 0, 'unlimited'],
		['maxResponseBytes', 2048, '2.0 kB'],
		['httpVersion', 'http2', 'HTTP/2 (prior knowledge)'],
		['insecure', false, 'off']
	])('%s %o reads %s', (key, value, text) => expect(settingText(key, value)).toBe(text));

	it('names the layer a value came from', () => {
		expect(inheritedText('maxRedirects', { value: 5, source: 'collection', name: 'Shop' })).toBe('5 — from collection Shop');
		expect(inheritedText('maxRedirects', { value: 5, source: 'collection' })).toBe('5 — from collection defaults');
		expect(inheritedText('followRedirects', undefined)).toBe('resolving…');
		expect(proxyText({ url: 'http://p:3128', auth: { username: 'me' }, noProxy: 'localhost' })).toBe('http://p:3128 · as me · bypass localhost');
		expect(tlsText({})).toBe('no TLS material');
	});

	it('keeps only the newest answer', async () => {
		const answers: (EffectiveSettings | null)[] = [];
		const pending: ((v: unknown) => void)[] = [];
		const q = new EffectiveQuery(() => new Promise((r) => pending.push(r)), (a) => answers.push(a));
		q.run(null, null, null);
		q.run(null, null, null);
		pending[1]!({ maxRedirects: { value: 2, source: 'global' } });
		pending[0]!({ maxRedirects: { value: 1, source: 'global' } });
		await new Promise((r) => setTimeout(r, 0));
		expect(answers).toEqual([null, null, { maxRedirects: { value: 2, source: 'global' } }]);
	});
});
