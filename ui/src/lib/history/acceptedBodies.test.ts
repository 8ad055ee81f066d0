import { beforeEach, describe, expect, it } from 'vitest';
import { FakeNative } from '$lib/ipc/fake';
import { rankAcceptedBodies, urlMatchesPath, type SuccessRow } from './acceptedBodies';
import { acceptedBodiesText, sampleSummary } from '$lib/ai/samples';

const NOW = 1_800_000_000_000;
const WEEK = 7 * 24 * 3600 * 1000;
const TOKEN = 'ghp_' + 'a1B2c3D4e5F6g7H8i9J0k1L2m3N4o5P6q7R8';

let nextId = 1;
function row(content: string, over: Partial<SuccessRow> = {}, contentType = 'application/json'): SuccessRow {
	return {
		id: nextId++,
		ts: NOW,
		status: 201,
		source: 'ui',
		source_detail: null,
		request_json: JSON.stringify({ method: 'POST', url: '/u', body: { contentType, content } }),
		tests_json: null,
		...over
	};
}
const contents = async (rows: SuccessRow[], drift = false, limit?: number) =>
	(await rankAcceptedBodies(rows, { now: NOW, drift, limit })).map((s) => s.body.content);

describe('rankAcceptedBodies', () => {
	let native: FakeNative;
	beforeEach(() => {
		native = new FakeNative();
	});

	it('puts newer and better-tested bodies first', async () => {
		const tested = JSON.stringify([{ passed: true }, { passed: true }]);
		const rows = [
			row('{"old":1}', { ts: NOW - 2 * WEEK }),
			row('{"new":1}', { ts: NOW - 1000 }),
			row('{"tested":1}', { ts: NOW - WEEK, tests_json: tested })
		];
		// 1 week old with all tests passed: 0.5 + 0.5 beats a fresh 0.999...
		expect(await contents(rows)).toEqual(['{"tested":1}', '{"new":1}', '{"old":1}']);
		// All the bodies in one question to the native credential rule.
		expect(native.argsOf('credential_spans')).toHaveLength(1);
	});

	it.each<[string, SuccessRow[], string[]]>([
		['blank bodies are skipped', [row('  '), row('{"a":1}')], ['{"a":1}']],
		['one sample per content type and text', [row('{"a":1}'), row('{"a":1}'), row('{"a":1}', {}, 'Application/JSON')], ['{"a":1}']],
		['a status outside 2xx is no sample', [row('{"a":1}', { status: 500 })], []],
		['rows without a stored request are skipped', [row('x', { request_json: null }), row('{"b":2}')], ['{"b":2}']],
		['a plain body holding a secret is skipped', [row(`token=${TOKEN}`, {}, 'text/plain')], []],
		['equal scores: newest first', [row('{"x":1}', { ts: NOW - 5 }), row('{"y":1}', { ts: NOW - 5 })], ['{"x":1}', '{"y":1}']]
	])('%s', async (_, rows, expected) => {
		expect(await contents(rows)).toEqual(expected);
	});

	it('replaces secrets in a JSON body and rewrites it indented', async () => {
		const [sample] = await rankAcceptedBodies([row(JSON.stringify({ name: 'Ada', token: TOKEN }))], { now: NOW, drift: false });
		expect(sample!.body.content).not.toContain(TOKEN);
		expect(sample!.body.content).toContain('\n  "name": "Ada"');
		expect(sample!.body.content).toMatch(/"token": "\{\{[A-Za-z_]+\}\}"/);
	});

	it('cuts to the limit', async () => {
		const rows = Array.from({ length: 12 }, (_, i) => row(`{"n":${i}}`, { ts: NOW - i * 1000 }));
		expect((await contents(rows)).length).toBe(10);
		expect(await contents(rows, false, 3)).toEqual(['{"n":0}', '{"n":1}', '{"n":2}']);
	});

	it('keeps who sent a body and its test counts', async () => {
		const [sample] = await rankAcceptedBodies(
			[row('{}', { source: 'agent', source_detail: 'Claude Code', tests_json: JSON.stringify([{ passed: true }, { passed: false }]) })],
			{ now: NOW, drift: false }
		);
		expect(sample).toEqual({
			body: { contentType: 'application/json', content: '{}' },
			at: NOW,
			status: 201,
			source: 'agent',
			client: 'Claude Code',
			tests: { passed: 1, total: 2 }
		});
	});
});

describe('urlMatchesPath', () => {
	it.each<[string, string, boolean]>([
		['https://api.test/users/42', '/users/{id}', true],
		['{{baseUrl}}/users/42?x=1', '/users/{id}', true],
		['https://api.test/users/42/posts', '/users/{id}', false],
		['https://api.test/users', '/users/{id}', false],
		['/a.b', '/a.b', true],
		['/axb', '/a.b', false]
	])('%s ~ %s', (url, path, expected) => {
		expect(urlMatchesPath(url, path)).toBe(expected);
	});
});

describe('sampleSummary', () => {
	const sample = (ago: number, over = {}) => ({ body: { contentType: 'application/json', content: '{}' }, at: NOW - ago, status: 200, source: 'ui', ...over });
	it.each<[number, object, string]>([
		[59_000, {}, 'just now · you · 200'],
		[90_000, {}, '2 min ago · you · 200'],
		[3600_000, {}, '1 hour ago · you · 200'],
		[5 * 3600_000, { source: 'agent' }, '5 hours ago · agent · 200'],
		[24 * 3600_000, { client: 'cli', source: 'agent' }, '1 day ago · cli · 200'],
		[45 * 24 * 3600_000, { tests: { passed: 2, total: 3 } }, '2 months ago · you · 200 · 2/3 tests'],
		[31 * 24 * 3600_000, {}, '1 month ago · you · 200']
	])('%i ms', (ago, over, expected) => {
		expect(sampleSummary(sample(ago, over), NOW)).toBe(expected);
	});

	it('acceptedBodiesText numbers the best three', () => {
		expect(acceptedBodiesText([], NOW)).toBe('');
		const samples = [1, 2, 3, 4].map((n) => sample(0, { body: { contentType: 'application/json', content: `{"n":${n}}` } }));
		expect(acceptedBodiesText(samples, NOW)).toBe(
			'Previously accepted bodies for this endpoint (real 2xx sends, secrets replaced with {{placeholders}} — reuse their shape and realistic values):\n' +
				'--- accepted body 1 (just now · you · 200; application/json) ---\n{"n":1}\n' +
				'--- accepted body 2 (just now · you · 200; application/json) ---\n{"n":2}\n' +
				'--- accepted body 3 (just now · you · 200; application/json) ---\n{"n":3}'
		);
	});
});
