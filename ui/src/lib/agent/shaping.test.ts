import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { NativeSession } from '$lib/ipc/session';
import { ToolError } from './errors';
import { RunCache, maskHeaders, nativeJq, precheckFilters, shapeBody, testsSummary, validateShape, type JqEvaluator, type JqOutcome } from './shaping';

// A stand-in for the native evaluator: each known filter is a function of the parsed input.
const FILTERS: Record<string, (input: unknown) => JqOutcome> = {
	'.id': (v) => ({ outputs: [(v as { id?: unknown }).id ?? null] }),
	'.items[]': (v) => ({ outputs: (v as { items: unknown[] }).items }),
	'.none[]': () => ({ outputs: [] }),
	'.obj': (v) => ({ outputs: [(v as { obj?: unknown }).obj ?? null] }),
	'.big': (v) => ({ outputs: [(v as { big?: unknown }).big ?? null] }),
	'.many[]': () => ({ outputs: [1, 2], truncated: true }),
	keys: (v) => (v === null ? { error: 'null (null) has no keys' } : { outputs: [Object.keys(v as object)] }),
	'.[': () => ({ error: 'jq syntax error: unexpected end of file' }),
	'lenght': () => ({ error: 'jq: error: lenght/0 is not defined' }),
	'nosuch(1)': () => ({ error: 'undefined filter: nosuch/1' }),
	'.x': () => ({ error: 'cannot index number with "x"' })
};
const fakeJq: JqEvaluator = async (input, filters) => filters.map((f) => FILTERS[f]!(JSON.parse(input)));
const BODY = JSON.stringify({ id: 7, items: [1, 2, 3], obj: { b: 1, a: 2 }, big: 'y'.repeat(300) });

const shape = (args: Record<string, unknown>, verboseAllowed = true) => validateShape(args, verboseAllowed);
const run = (args: Record<string, unknown>, body = BODY, cap = 1000) => shapeBody(body, shape(args), fakeJq, cap);

describe('validateShape', () => {
	it.each([
		[{ select: '  ' }, '"select" must be a non-empty jq filter'],
		[{ select: null }, '"select" must be a non-empty jq filter'],
		[{ bodyMode: 'raw' }, '"bodyMode" must be one of full, summary, none'],
		[{ expect: {} }, '"expect" must be an object of { "<jq path>": expected value }'],
		[{ expect: [1] }, '"expect" must be an object of { "<jq path>": expected value }'],
		[{ verbose: 'yes' }, '"verbose" must be a boolean'],
		[{ maxItems: 0 }, '"maxItems" must be a positive integer'],
		[{ maxStringLength: 1.5 }, '"maxStringLength" must be a positive integer']
	])('refuses %j', (args, message) => {
		expect(() => shape(args)).toThrow(new ToolError(message));
	});

	it('takes null limits as absent and verbose only where allowed', () => {
		expect(shape({ maxItems: null, verbose: false }, false)).toEqual({ verbose: false });
		expect(() => shape({ verbose: true }, false)).toThrow('"verbose" is not an option here');
		expect(shape({ verbose: true, bodyMode: 'summary', maxItems: 2 })).toEqual({ verbose: true, bodyMode: 'summary', maxItems: 2 });
	});
});

describe('precheckFilters', () => {
	it('refuses only filters that do not compile, naming each', async () => {
		await expect(precheckFilters(['keys', '.x'], fakeJq)).resolves.toBeUndefined();
		await expect(precheckFilters(['.[', 'nosuch(1)', 'keys'], fakeJq)).rejects.toThrow(
			'invalid jq filter:\n.[ → jq syntax error: unexpected end of file\nnosuch(1) → undefined filter: nosuch/1'
		);
	});
});

describe('shapeBody', () => {
	it('returns the body as it is within the cap and cut beyond it', async () => {
		expect(await run({})).toEqual({ body: BODY, bodyTruncated: false });
		expect(await run({}, BODY, 10)).toEqual({ body: BODY.slice(0, 10), bodyTruncated: true, bodyChars: BODY.length });
	});

	it('selects one value, a list, or an empty list', async () => {
		expect(await run({ select: '.id' })).toEqual({ selected: true, bodyChars: BODY.length, body: 7 });
		expect((await run({ select: '.items[]' })).body).toEqual([1, 2, 3]);
		expect((await run({ select: '.none[]' })).body).toEqual([]);
		expect(await run({ select: '.many[]' })).toMatchObject({ selected: true, selectTruncated: true });
	});

	it('reports a body that is not JSON and leaves the body out', async () => {
		expect(await run({ select: '.id' }, 'plain text')).toEqual({ selectError: 'the body is not JSON, so jq cannot run over it', bodyChars: 10 });
	});

	it('checks expectations without returning the body', async () => {
		const out = await run({ expect: { '.id': 7, '.obj': { a: 2, b: 1 }, '.none[]': 1, '.x': 1, '.big': 'z' } });
		expect(Object.keys(out)).toEqual(['expect', 'bodyMode', 'bodyChars']);
		expect(out.bodyMode).toBe('none');
		const expectation = out.expect as { passed: boolean; total: number; failed: Record<string, unknown>[] };
		expect(expectation.passed).toBe(false);
		expect(expectation.total).toBe(5);
		expect(expectation.failed).toEqual([
			{ path: '.none[]', expected: 1, error: 'no output' },
			{ path: '.x', expected: 1, error: 'cannot index number with "x"' },
			{ path: '.big', expected: 'z', actual: `${JSON.stringify('y'.repeat(300)).slice(0, 200)}…[+102 chars]` }
		]);
	});

	it('summarises structure', async () => {
		const body = JSON.stringify({ data: [{ id: 1, name: 'a' }], meta: { page: { n: 1 } } });
		expect((await run({ bodyMode: 'summary' }, body)).body).toEqual({ data: 'array[1] of {id, name}', meta: { page: '{n}' } });
		expect((await run({ bodyMode: 'summary' }, 'text')).body).toBe('string');
		expect((await run({ bodyMode: 'summary' }, 'x'.repeat(201))).body).toBe('string(201 chars)');
	});

	it('clips arrays and strings and shares a truncation entry per path', async () => {
		expect(await run({ maxItems: 2 }, '[1,2,3]')).toEqual({
			truncations: [{ path: '(root)', kept: 2, total: 3, arrays: 1 }],
			bodyChars: 7,
			body: [1, 2]
		});
		expect(await run({ maxStringLength: 5 }, '"abcdefgh"')).toMatchObject({ body: 'abcde…[+3 chars]', stringsClipped: 1 });
		const nested = JSON.stringify([{ tags: [1, 2, 3] }, { tags: [1, 2, 3, 4, 5] }]);
		expect((await run({ maxItems: 2 }, nested)).truncations).toEqual([{ path: '[].tags', kept: 2, total: 5, arrays: 2 }]);
		const deeper = JSON.stringify({ data: [{ items: [1, 2, 3] }] });
		expect((await run({ maxItems: 1 }, deeper)).truncations).toEqual([{ path: 'data[].items', kept: 1, total: 3, arrays: 1 }]);
	});

	it('gives a shaped value over the cap back as cut text', async () => {
		const out = await run({ select: '.big' }, BODY, 50);
		expect(out).toMatchObject({ selected: true, bodyTruncated: true });
		expect(out.body).toBe('y'.repeat(50));
		expect((await run({ select: '.obj' }, BODY, 50)).bodyTruncated).toBeUndefined();
	});

	it('takes an evaluator failure as the shared jq error', async () => {
		const failing: JqEvaluator = async () => Promise.reject(new Error('timeout: the jq filter did not finish within 2 s'));
		expect(await shapeBody(BODY, shape({ select: '.id' }), failing, 100)).toEqual({
			selectError: 'timeout: the jq filter did not finish within 2 s',
			bodyChars: BODY.length
		});
	});
});

describe('tests summary and header masking', () => {
	it('summarises tests unless verbose', () => {
		const tests = [{ name: 'a', passed: true }, { name: 'b', passed: false }];
		expect(testsSummary(tests, false)).toEqual({ passed: 1, total: 2, failed: [{ name: 'b', passed: false }] });
		expect(testsSummary(tests, true)).toBe(tests);
		expect(testsSummary([], false)).toBeUndefined();
	});

	it('masks the headers the credential rule named but keeps a whole reference', () => {
		const credentials = new Set(['Authorization', 'X-Session-Key', 'X-Api-Key', 'Cookie']);
		expect(
			maskHeaders({ Authorization: 'Bearer abc.def', 'X-Session-Key': 'k1', 'Content-Type': 'application/json', 'X-Api-Key': '{{token}}', Cookie: 'a=b' }, credentials)
		).toEqual({ Authorization: 'Bearer ****', 'X-Session-Key': '****', 'Content-Type': 'application/json', 'X-Api-Key': '{{token}}', Cookie: '****' });
	});
});

describe('RunCache', () => {
	it('evicts the oldest past 50 entries, refuses oversized ones and moves a replaced id to the end', () => {
		const cache = new RunCache(50, 100);
		for (let id = 1; id <= 51; id += 1) cache.put(id, { body: 'x' });
		expect([cache.size, cache.get(1), cache.get(2)?.response.body]).toEqual([50, null, 'x']);
		expect(cache.put(99, { body: 'y'.repeat(101) })).toBe(false);
		expect(cache.get(99)).toBeNull();
		cache.put(2, { body: 'z', bodyBase64: 'zz' });
		expect(cache.chars).toBe(49 + 3);
		// 95 more characters push out the oldest entries; the re-put id 2 is now among the newest.
		cache.put(100, { body: 'w'.repeat(95) });
		expect(cache.get(2)?.response.body).toBe('z');
		expect(cache.chars).toBeLessThanOrEqual(100);
	});
});

describe('shaping with the native jq_eval', () => {
	let session: NativeSession;
	beforeAll(() => {
		session = new NativeSession();
	});
	afterAll(() => session.close());

	it('selects, expects and refuses a filter that does not compile', async () => {
		const body = JSON.stringify({ data: { status: 'DONE', items: [{ id: 1 }, { id: 2 }, { id: 3 }] } });
		const shaped = await shapeBody(body, validateShape({ select: '[.data.items[].id]', bodyMode: 'full', expect: { '.data.status': 'DONE', '.data.items | length': 2 } }, true), nativeJq, 1000);
		expect(shaped).toEqual({
			selected: true,
			expect: { passed: false, total: 2, failed: [{ path: '.data.items | length', expected: 2, actual: 3 }] },
			body: [1, 2, 3],
			bodyChars: body.length
		});
		await expect(precheckFilters(['.data', '.data |'], nativeJq)).rejects.toThrow(/^invalid jq filter:\n\.data \| → jq syntax error/);
	});
});
