import { describe, expect, it } from 'vitest';
import { pickPassingRun } from '$lib/history/runs';
import type { SendResponse, SpecConformance } from '$lib/send/types';
import { ageText, diffBaseOf, resolveDiffBase, sendThereText, type DiffBaseInputs } from './diffBase';

const row = (id: number, body_snippet: string, tests_json: string | null = null) => ({ id, body_snippet, tests_json });

describe('the last passing run', () => {
	it.each([
		['the newest qualifying row', [row(3, 'a'), row(2, 'b')], null, 3],
		['skips the run shown', [row(3, 'a'), row(2, 'b')], 3, 2],
		['skips a row without a recorded body', [row(3, ''), row(2, 'b')], null, 2],
		['skips a row with a failed test', [row(3, 'a', '[{"passed":true},{"passed":false}]'), row(2, 'b')], null, 2],
		['keeps a row whose tests all passed', [row(3, 'a', '[{"passed":true}]')], null, 3],
		['reads tests that are not JSON as none', [row(3, 'a', 'not json')], null, 3],
		['reads an empty test list as no failure', [row(3, 'a', '[]')], null, 3],
		['answers nothing when none qualifies', [row(3, ''), row(2, 'b', '[{"passed":false}]')], null, null]
	] as const)('%s', (_, rows, skip, id) => {
		expect(pickPassingRun([...rows], skip)?.id ?? null).toBe(id);
	});
});

const spec = (example: string | null): SpecConformance => ({
	providerId: 'p',
	providerName: 'P',
	endpointId: 'e',
	label: 'GET /a',
	method: 'GET',
	url: 'http://a',
	fieldPaths: [],
	example,
	mediaType: null
});
const NOW = 1_000_000_000;
const reply = (body: string, status = 200) => ({ status, headers: {}, body, duration_ms: 1 }) as SendResponse;
const input = (over: Partial<DiffBaseInputs>): DiffBaseInputs => ({
	base: 'example',
	spec: null,
	examples: [],
	exampleName: null,
	passing: { loading: false, row: null },
	environment: { name: null, sending: false, outcome: null },
	now: NOW,
	...over
});
const saved = (name: string, body: string) => ({ name, savedAt: NOW - 90_000, status: 201, contentType: null, body });
const long = 'x'.repeat(2000);

describe('the Diff tab bases', () => {
	it.each<[string, Partial<DiffBaseInputs>, { baseline?: string | null; empty?: string; label?: string; note?: string; clipTo?: number | null }]>([
		['spec example without a spec', {}, { baseline: null, empty: "This response didn't come from a spec-bound endpoint, so there is no declared example to compare with." }],
		['spec example the spec lacks', { spec: spec(null) }, { baseline: null, empty: 'The spec declares no example (and no schema to synthesise one from) for this status.' }],
		['spec example', { spec: spec('{"a":1}') }, { baseline: '{"a":1}', note: 'The baseline is what the spec promises, not something that was ever returned — differences here are contract drift, not a regression.' }],
		['no saved example', { base: 'saved' }, { baseline: null, empty: "No examples saved on this endpoint yet — the Body tab's Save as example keeps one." }],
		['the named saved example', { base: 'saved', examples: [saved('one', '1'), saved('two', '2')], exampleName: 'two' }, { baseline: '2', label: 'the saved example "two"', note: 'Saved 1m ago, status 201.' }],
		['the first saved example when the name is gone', { base: 'saved', examples: [saved('one', '1')], exampleName: 'gone' }, { baseline: '1', label: 'the saved example "one"' }],
		['last passing run without a spec', { base: 'passing', passing: { loading: false, row: { ts: NOW, body_snippet: 'b' } } }, { baseline: null, empty: 'Run history is matched by method + URL from a spec-bound endpoint; this response has none.' }],
		['last passing run loading', { base: 'passing', spec: spec(null), passing: { loading: true, row: null } }, { baseline: null, empty: 'Looking…' }],
		['no last passing run', { base: 'passing', spec: spec(null) }, { baseline: null, empty: "No earlier run of this endpoint both returned 2xx and passed its tests (or response bodies aren't being recorded — Settings → History)." }],
		['a short last passing run', { base: 'passing', spec: spec(null), passing: { loading: false, row: { ts: NOW - 5000, body_snippet: 'b' } } }, { baseline: 'b', clipTo: null, note: 'From 5s ago. Run history keeps only the first 2,000 characters of a body, so both sides are clipped to that.' }],
		['a clipped last passing run', { base: 'passing', spec: spec(null), passing: { loading: false, row: { ts: NOW, body_snippet: long } } }, { baseline: long, clipTo: 2000 }],
		['no environment picked', { base: 'environment' }, { baseline: null, empty: '' }],
		['an environment still sending', { base: 'environment', environment: { name: 'Staging', sending: true, outcome: { response: reply('old'), error: null } } }, { baseline: null, empty: '' }],
		['an environment send that failed', { base: 'environment', environment: { name: 'Staging', sending: false, outcome: { response: null, error: 'refused' } } }, { baseline: null, empty: 'refused' }],
		['an environment send without an answer', { base: 'environment', environment: { name: 'Staging', sending: false, outcome: { response: null, error: null } } }, { baseline: null, empty: 'No response.' }],
		['an environment answer', { base: 'environment', environment: { name: 'Staging', sending: false, outcome: { response: reply('s', 503), error: null } } }, { baseline: 's', note: "Re-sent through the same send path with Staging's variables — status 503." }]
	])('%s', (_, over, expected) => {
		expect(resolveDiffBase(input(over))).toMatchObject(expected);
	});

	it.each([
		['passing', 'passing'],
		['environment', 'environment'],
		['nonsense', 'example'],
		[null, 'example']
	] as const)('stored base %s reads as %s', (stored, id) => expect(diffBaseOf(stored)).toBe(id));

	it.each([
		[null, NOW, 'an unknown time ago'],
		[NOW - 3 * 3_600_000, NOW, '3h ago'],
		[NOW - 2 * 86_400_000, NOW, '2d ago']
	])('age of %s', (ts, now, text) => expect(ageText(ts, now)).toBe(text));

	it.each([
		[false, false, 'Send there'],
		[false, true, 'Send again'],
		[true, true, 'Sending…']
	])('sending %s, sent %s reads %s', (sending, sent, text) => expect(sendThereText(sending, sent)).toBe(text));
});
