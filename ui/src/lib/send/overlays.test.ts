import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import type { Request } from '$lib/tabs/request';
import { EDIT_DELAY_MS, EndpointOverlays, cleanOverlays, deepEqual, type OverlayFiles } from './overlays';

function files(rows: unknown = []) {
	const calls: [string, string, unknown?][] = [];
	const f: OverlayFiles = {
		list: async () => rows,
		write: async (_d, stem, map) => calls.push(['write', stem, structuredClone(map)]),
		remove: async (_d, stem) => calls.push(['delete', stem])
	};
	return { f, calls };
}

const generated = (): Request => ({ name: 'Get user', method: 'GET', url: '{{base}}/users/{{id}}', headers: { Accept: 'application/json' } });

async function store(rows: unknown = []) {
	const { f, calls } = files(rows);
	const s = new EndpointOverlays(f);
	await s.loadForProject('p', '/w');
	const request = generated();
	s.buildEndpoints('prov', [{ key: 'GET /users/{id}', request, fingerprint: 'fp1' }]);
	return { s, calls, request };
}
const KEY = 'GET /users/{id}';

beforeEach(() => void vi.useFakeTimers());
afterEach(() => void vi.useRealTimers());

describe('cleaning a file', () => {
	it('drops malformed entries and examples and fills example defaults', () => {
		const examples = [{ name: 'ok', body: '{}', savedAt: 'x', status: '200' }, { name: '', body: '' }, { name: 'n' }];
		expect(cleanOverlays({ a: { baseSignature: 's', examples }, b: { baseSignature: 1 }, c: [], d: { baseSignature: 's', examples: [] } })).toEqual({
			a: { baseSignature: 's', examples: [{ name: 'ok', body: '{}', savedAt: 0, status: 0, contentType: null }] },
			d: { baseSignature: 's' }
		});
		expect(cleanOverlays([1])).toEqual({});
	});

	it('compares deeply, ignoring key order', () => {
		expect(deepEqual({ a: [1, { b: 2, c: 3 }] }, { a: [1, { c: 3, b: 2 }] })).toBe(true);
		expect(deepEqual({ a: 1 }, { a: 1, b: undefined })).toBe(false);
	});
});

describe('edits', () => {
	it('writes nothing for an edit undone within the delay, and deletes the file when the last edit goes', async () => {
		const { s, calls, request } = await store();
		request.headers!.Accept = 'text/plain';
		s.recordEndpointEdit('prov', KEY);
		request.headers!.Accept = 'application/json';
		s.recordEndpointEdit('prov', KEY);
		vi.advanceTimersByTime(EDIT_DELAY_MS);
		expect(calls).toEqual([]);

		request.headers!.Accept = 'text/plain';
		s.recordEndpointEdit('prov', KEY);
		vi.advanceTimersByTime(EDIT_DELAY_MS);
		expect(calls).toEqual([['write', 'prov', { [KEY]: { baseSignature: 'fp1', headers: { Accept: 'text/plain' } } }]]);
		request.headers!.Accept = 'application/json';
		s.recordEndpointEdit('prov', KEY);
		vi.advanceTimersByTime(EDIT_DELAY_MS);
		// Writes of one file go one after another: the delete waits for the write before it.
		await vi.waitFor(() => expect(calls.at(-1)).toEqual(['delete', 'prov']));
		expect(s.isEdited('prov', KEY)).toBe(false);
	});

	it('applies a stored overlay to the generated request, and is stale until kept', async () => {
		const { s, request } = await store([{ stem: 'prov', overlays: { [KEY]: { baseSignature: 'old', body: { contentType: 'text/plain', content: 'x' }, query: {} } } }]);
		expect(request.body).toEqual({ contentType: 'text/plain', content: 'x' });
		expect(s.overlayStale('prov', KEY)).toBe(true);
		s.keepEndpointEdits('prov', KEY);
		expect(s.overlayStale('prov', KEY)).toBe(false);
	});

	it('keeps examples through a reset, as the signature and the examples alone', async () => {
		const { s, request } = await store([{ stem: 'prov', overlays: { [KEY]: { baseSignature: 'fp1', headers: {}, examples: [{ name: 'e', body: '1', savedAt: 1, status: 200 }] } } }]);
		expect(request.headers).toEqual({});
		s.resetEndpoint('prov', KEY);
		expect(request.headers).toEqual({ Accept: 'application/json' });
		expect(s.overlayFor('prov', KEY)).toEqual({ baseSignature: 'fp1', examples: [{ name: 'e', body: '1', savedAt: 1, status: 200, contentType: null }] });
	});

	it('keeps an edit still waiting for its pause when a refresh brings new requests', async () => {
		const { s, calls, request } = await store();
		request.query = { limit: '5' };
		s.recordEndpointEdit('prov', KEY);
		const fresh = generated();
		s.buildEndpoints('prov', [{ key: KEY, request: fresh, fingerprint: 'fp1' }]);
		expect(fresh.query).toEqual({ limit: '5' });
		vi.advanceTimersByTime(EDIT_DELAY_MS);
		expect(calls).toEqual([['write', 'prov', { [KEY]: { baseSignature: 'fp1', query: { limit: '5' } } }]]);
	});

	it('applies an agent edit at once and answers the entry before and after; unknown endpoints fail', async () => {
		const { s } = await store();
		const { before, after } = s.applyEndpointEdit('prov', KEY, { headers: null });
		expect([before, after]).toEqual([undefined, { baseSignature: 'fp1', headers: {} }]);
		expect(() => s.applyEndpointEdit('prov', 'nope', {})).toThrow('unknown endpoint nope');
	});
});

describe('examples', () => {
	const example = (name: string, body = '{}') => ({ name, savedAt: Date.now(), status: 200, contentType: 'application/json', body });

	it.each([
		['a body of exactly the limit', 'x'.repeat(262_144), null],
		['one byte more', 'x'.repeat(262_145), 'Too large to keep in a committed file (over 256 KB). Save the response to disk instead.']
	])('saves %s or refuses it', async (_name, body, answer) => {
		const { s } = await store();
		expect(s.saveExample('prov', KEY, example('big', body))).toBe(answer);
	});

	it('refuses a blank name and a twenty-first example, but replaces one of the same name', async () => {
		const { s } = await store();
		expect(s.saveExample('prov', KEY, example('  '))).toBe('Give the example a name.');
		for (let i = 0; i < 20; i++) expect(s.saveExample('prov', KEY, example(`e${i}`))).toBeNull();
		expect(s.saveExample('prov', KEY, example('e21'))).toBe('This endpoint already has 20 examples — delete one first.');
		expect(s.saveExample('prov', KEY, example('e3', 'new'))).toBeNull();
		expect(s.examplesFor('prov', KEY).find((e) => e.name === 'e3')?.body).toBe('new');
		for (let i = 0; i < 20; i++) s.deleteExample('prov', KEY, `e${i}`);
		expect(s.isEdited('prov', KEY)).toBe(false);
	});
});
