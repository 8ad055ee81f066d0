import { describe, expect, it } from 'vitest';
import type { RunRow } from './runs';
import {
	RUN_FACETS,
	filterChainRuns,
	filterRuns,
	formatDuration,
	groupByDay,
	parseRowFilter,
	relativeTime,
	runBadge,
	runStats,
	shortError,
	suggest,
	type ChainRunRow,
	type FacetContext
} from './runFilter';
import { runAsRequest } from './replay';

let nextId = 1;
function run(fields: Partial<RunRow>): RunRow {
	return {
		id: nextId++,
		ts: 0,
		name: '',
		method: 'GET',
		url: 'https://api.test/users',
		status: 200,
		duration_ms: 10,
		body_snippet: '',
		protocol: null,
		source: null,
		source_detail: null,
		request_bytes: null,
		response_bytes: null,
		error: null,
		cloud_synced: 0,
		request_json: null,
		tests_json: null,
		script_logs_json: null,
		redacted: 1,
		...fields
	};
}

const context: FacetContext = {
	findings: [{ method: 'post', path: '/orders', kind: 'typeMismatch' }],
	provider: (method, url) => (url.includes('/orders') ? 'Shop' : null)
};

const runs = {
	ok: run({ name: 'list users' }),
	serverError: run({ status: 503, method: 'POST', url: 'https://api.test/orders?x=1' }),
	agentError: run({ status: 500, source: 'mcp', source_detail: '{"client":"claude","tool":"send"}' }),
	noResponse: run({ status: 0, error: 'connection refused' }),
	chainNode: run({ status: 201, source: 'chain', source_detail: '{"chain":"login","node":"n1"}' }),
	agentChainNode: run({ status: 201, source: 'chain', source_detail: '{"chain":"login","client":"cursor"}' }),
	langgraph: run({ status: 200, source: 'langgraph', protocol: 'langgraph', source_detail: '{"id":3}' }),
	failedTests: run({ status: 404, tests_json: '[{"passed":true},{"passed":false}]' })
};
const all = Object.values(runs);
const all_ = { statusFilter: 'all', originFilter: 'all' } as const;

function kept(filter: string, state: Parameters<typeof filterRuns>[1] = all_) {
	const parsed = parseRowFilter(filter, RUN_FACETS);
	return filterRuns(all, state, parsed.query, context).map((r) => Object.entries(runs).find(([, v]) => v === r)![0]);
}

describe('filtering request runs', () => {
	it.each([
		['status:5xx -source:mcp', ['serverError']],
		['status:error', ['serverError', 'agentError', 'noResponse', 'failedTests']],
		['status:ok method:get', ['ok', 'chainNode', 'agentChainNode', 'langgraph']],
		['status:404', ['failedTests']],
		['drift:type-change', ['serverError']],
		['drift:TYPEMISMATCH', ['serverError']],
		['provider:shop', ['serverError']],
		['tests:failed', ['failedTests']],
		['protocol:langgraph', ['langgraph']],
		['source:you', ['ok', 'serverError', 'noResponse', 'failedTests']],
		['REFUSED', ['noResponse']],
		['orders OR (list users)', ['ok', 'serverError']],
		['spec:x', []],
		['data.id', []]
	])('%j keeps %j', (filter, names) => expect(kept(filter)).toEqual(names));

	it('filters nothing when the text does not parse, and says why', () => {
		const parsed = parseRowFilter('"open', RUN_FACETS);
		expect(parsed).toMatchObject({ valid: false, notes: [{ kind: 'error', message: 'unclosed double quote', offset: 0 }] });
		expect(filterRuns(all, all_, parsed.query, context)).toHaveLength(all.length);
	});

	it('warns about paths and facets the view does not carry', () => {
		expect(parseRowFilter('data.id spec:x', RUN_FACETS).notes).toEqual([
			{ kind: 'warning', offset: 0, length: 7, message: "`data.id` is a path into a response body — it can't filter rows here" },
			{ kind: 'warning', offset: 8, length: 6, message: "this view doesn't carry `spec:`" }
		]);
	});

	it.each([
		['ok', 'all', ['ok', 'chainNode', 'agentChainNode', 'langgraph']],
		['error', 'all', ['serverError', 'agentError', 'noResponse', 'failedTests']],
		['all', 'you', ['ok', 'serverError', 'noResponse', 'failedTests']],
		['all', 'agents', ['agentError', 'agentChainNode', 'langgraph']],
		['all', 'chains', ['chainNode', 'agentChainNode']]
	] as const)('status %s and sender %s', (statusFilter, originFilter, names) => {
		expect(kept('', { statusFilter, originFilter })).toEqual(names);
	});
});

describe('filtering chain runs', () => {
	const chain = (id: number, success: number, source: string | null, detail: string | null): ChainRunRow => ({
		id,
		ts: 0,
		chain_name: `chain ${id}`,
		success,
		duration_ms: 5,
		error: success ? null : 'node failed',
		source,
		source_detail: detail
	});
	const chains = [chain(1, 1, null, null), chain(2, 0, 'mcp', '{"client":"claude"}'), chain(3, 1, 'mcp', null)];
	const ids = (state: Parameters<typeof filterChainRuns>[1], text = '') =>
		filterChainRuns(chains, state, parseRowFilter(text, RUN_FACETS).query).map((c) => c.id);

	it.each([
		[{ statusFilter: 'all', originFilter: 'you' }, '', [1, 3]],
		[{ statusFilter: 'all', originFilter: 'agents' }, '', [2]],
		[{ statusFilter: 'ok', originFilter: 'chains' }, '', [1, 3]],
		[{ statusFilter: 'all', originFilter: 'all' }, 'source:mcp', [2]],
		[{ statusFilter: 'all', originFilter: 'all' }, 'source:chain', [1, 3]],
		[{ statusFilter: 'all', originFilter: 'all' }, 'failed', [2]]
	] as const)('%j %j keeps %j', (state, text, expected) => expect(ids(state, text)).toEqual(expected));
});

describe('statistics, groups and times', () => {
	it('counts runs, the share that succeeded and the average duration', () => {
		expect(runStats([run({ status: 200, duration_ms: 10 }), run({ status: 500, duration_ms: 11 }), run({ status: 302, duration_ms: 0 })])).toEqual({
			count: 3,
			okPercent: 67,
			avgMs: 7
		});
		expect(runStats([])).toBeNull();
	});

	it.each([
		[999, '999 ms'],
		[1000, '1.00 s'],
		[12345, '12.35 s']
	])('formats %i ms as %s', (ms, text) => expect(formatDuration(ms)).toBe(text));

	it('groups by local day, a run just before midnight under Yesterday', () => {
		const now = new Date(2026, 5, 10, 0, 5).getTime();
		const before = new Date(2026, 5, 9, 23, 59).getTime();
		const after = new Date(2026, 5, 10, 0, 1).getTime();
		const old = new Date(2026, 5, 8, 23, 0).getTime();
		const groups = groupByDay([{ ts: after }, { ts: before }, { ts: old }], now);
		expect(groups.map((g) => [g.label, g.runs.length])).toEqual([
			['Today', 1],
			['Yesterday', 1],
			['Earlier', 1]
		]);
		expect(groupByDay([{ ts: old }], now).map((g) => g.label)).toEqual(['Earlier']);
	});

	it.each([
		[59_999, '59s ago'],
		[60_000, '1m ago'],
		[3_600_000, '1h ago'],
		[86_400_000 * 2 + 5, '2d ago']
	])('%i ms back reads %s', (ago, text) => expect(relativeTime(1_000_000_000 - ago, 1_000_000_000)).toBe(text));

	it('cuts a long error to one line of 80 characters', () => {
		expect(shortError('a\n  b')).toBe('a b');
		const cut = shortError('x'.repeat(100));
		expect([cut.length, cut.endsWith('…')]).toEqual([80, true]);
	});
});

describe('filter suggestions', () => {
	it('offers facet values after a colon, matching the typed prefix', () => {
		const { suggestions, from } = suggest('method:P', 8, RUN_FACETS);
		expect(suggestions.map((s) => s.insert)).toEqual(['method:POST', 'method:PUT', 'method:PATCH']);
		expect(from).toBe(0);
	});

	it('offers facet names, six while the field is empty', () => {
		expect(suggest('', 0, RUN_FACETS).suggestions).toHaveLength(6);
		expect(suggest('x -s', 4, RUN_FACETS).suggestions.map((s) => s.label)).toEqual(['status:', 'source:']);
		expect(suggest('x -s', 4, RUN_FACETS).from).toBe(3);
	});
});

describe('reopening a run', () => {
	it.each([
		[
			{ name: '', method: 'POST', url: 'http://graph.test/runs', source: 'langgraph' },
			{
				name: 'http://graph.test/runs',
				protocol: 'langgraph',
				method: 'POST',
				url: 'http://graph.test/runs',
				headers: { 'Content-Type': 'application/json' },
				langgraph: { input: '', streamMode: 'stream' }
			}
		],
		[
			{ name: 'list', method: 'DELETE', url: 'https://api.test/x', source: 'mcp' },
			{ name: 'list', protocol: 'http', method: 'DELETE', url: 'https://api.test/x', headers: {} }
		]
	])('%j opens as %j', (row, request) => expect(runAsRequest(row)).toEqual(request));
});

describe('run rows', () => {
	it.each([
		[{ protocol: null, method: 'DELETE' }, 'DELETE'],
		[{ protocol: 'http', method: 'POST' }, 'POST'],
		[{ protocol: 'grpc', method: 'GET' }, 'GRPC'],
		[{ protocol: 'websocket', method: 'GET' }, 'WS'],
		[{ protocol: 'graphql', method: 'POST' }, 'GQL'],
		[{ protocol: 'future', method: 'GET' }, 'FUTURE']
	])('a run of %j shows %s first', (fields, badge) => {
		expect(runBadge(run(fields))).toBe(badge);
	});
});
