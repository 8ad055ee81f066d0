import { describe, expect, it } from 'vitest';
import { FakeNative } from '$lib/ipc/fake';
import { sentRequest, shownAsSent, bodyAgainst, chainFailures, driftLines, driftWindow, fullResponse, snapshotDiff, testsText, type Cached } from './detail';

const run = { id: 9, status: 200, method: 'POST', url: 'http://127.0.0.1/pets', body_snippet: '{\n  "id": 2\n}' };
const entry = (over: Partial<Cached> = {}): Cached => ({
	response: { status: 200, headers: { 'Content-Type': 'application/json', 'Set-Cookie': 'sid=abcdef123456' }, body: '{"id":2,"password":"hunter22"}' },
	request: {
		name: 'Add', method: 'post', url: 'http://127.0.0.1/pets', query: { page: '1' },
		headers: { Authorization: 'Bearer abcdefghijklmnop', Accept: 'application/json' },
		body: { contentType: 'application/json', content: '{"name":"New","token":"s3cr3t-value"}' }
	},
	...over
});

describe('the run cache entry of a run', () => {
	it.each([
		['nothing cached', null],
		['another status', entry({ response: { status: 500, body: '' } })],
		['another method', entry({ request: { name: 'x', method: 'GET', url: 'http://127.0.0.1/pets' } })]
	])('is not used with %s', (_, e) => {
		expect(sentRequest(e, run)).toBeNull();
		expect(fullResponse(e, run)).toBeNull();
	});

	it('shows the request as sent only as the native redactor answered it, its credential headers masked', async () => {
		const native = new FakeNative().on('hide_sent_credentials', ({ response }) =>
			JSON.parse(JSON.stringify(response).replaceAll('s3cr3t-value', '•••').replaceAll('pw-1', '•••'))
		);
		const req = { ...entry().request!, url: 'http://u:pw-1@127.0.0.1/pets' } as Parameters<typeof shownAsSent>[0];
		const sent = await shownAsSent(req, async () => new Set(['Authorization']));
		expect(sent).toMatchObject({ method: 'POST', url: 'http://u:•••@127.0.0.1/pets', query: [['page', '1']] });
		expect(Object.fromEntries(sent.headers)).toEqual({ Authorization: 'Bearer •••', Accept: 'application/json' });
		expect(sent.body).toEqual({ contentType: 'application/json', text: '{"name":"New","token":"•••"}' });
		// The whole request is asked about, as sent: the redactor reads what it carried.
		expect(native.argsOf('hide_sent_credentials')).toEqual([{ response: { request: req }, workspaceDir: null, projectId: null, providerName: null }]);
	});

	it('shows the response as the cache keeps it, which is as the native redactor answered', () => {
		const response = fullResponse(entry(), run)!;
		expect(response).toEqual({
			status: 200,
			headers: [['Content-Type', 'application/json'], ['Set-Cookie', 'sid=abcdef123456']],
			contentType: 'application/json',
			body: '{"id":2,"password":"hunter22"}'
		});
	});
});

describe('a body against an earlier run', () => {
	it.each([
		['previous', null, { kind: 'none', text: 'No earlier run of POST http://127.0.0.1/pets.' }],
		['passing', null, { kind: 'none', text: 'No passing run of POST http://127.0.0.1/pets.' }],
		['previous', { id: 4, body_snippet: '{\n  "id": 2\n}' }, { kind: 'same', text: 'Same body as run #4.' }],
		['previous', { id: 4, body_snippet: '' }, { kind: 'none', text: expect.stringMatching(/^One of the runs has no stored body .*\.$/) }],
		['passing', { id: 5, body_snippet: '{\n  "id": 1\n}' }, { kind: 'diff', caption: 'vs run #5 · first 2,000 characters of each body', lines: ['  {', '-   "id": 1', '+   "id": 2', '  }'], note: null }]
	] as const)('against the %s run %#', (against, base, expected) => {
		expect(bodyAgainst(run, base, against)).toEqual(expected);
	});
});

describe('what a change did', () => {
	it.each([
		[null, 'none on this request'],
		['[]', 'none on this request'],
		['not json', 'none on this request'],
		['[{"passed":true},{"passed":false},{"passed":true}]', '2 of 3 passed']
	])('tests %s read %s', (json, text) => expect(testsText(json)).toBe(text));

	it('keeps the drift of the same method in the window around the send', () => {
		expect(driftWindow(10_000, 12_000)).toEqual({ from: 8_000, to: 17_000 });
		const findings = [
			{ method: 'post', kind: 'type_mismatch', field_path: '$.id', expected: 'integer', actual: 'string' },
			{ method: 'GET', kind: 'missing_field', field_path: '$.name', expected: null, actual: null },
			{ method: 'POST', kind: 'undocumented_status', field_path: null, expected: null, actual: '418' }
		];
		expect(driftLines(findings, 'POST')).toEqual(['type_mismatch $.id · expected integer, got string', 'undocumented_status · expected —, got 418']);
	});

	it('lists chain failures from their records', () => {
		expect(chainFailures([JSON.stringify({ node: 'login', kind: 'status', message: 'expected 200, got 401' }), 'chain timed out'])).toEqual(['login: expected 200, got 401', 'chain timed out']);
		expect(chainFailures(undefined)).toEqual([]);
	});

	it('diffs a save before and after, and has none when a side was too large to keep', () => {
		expect(snapshotDiff(null, { name: 'a' })).toEqual(['+ {', '+   "name": "a"', '+ }']);
		expect(snapshotDiff({ name: 'a', url: '/x' }, { name: 'a', url: '/y' })).toEqual(['  {', '    "name": "a",', '-   "url": "/x"', '+   "url": "/y"', '  }']);
		expect(snapshotDiff({ omitted: true, chars: 90_000 }, { name: 'a' })).toBeNull();
	});
});
