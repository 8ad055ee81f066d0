// The run history view's logic: origins, facets, the status, sender and text filters, statistics,
// day groups and the filter field's hints.
import { parseJson } from './db';
import type { RunRow } from './runs';
import { evaluate, parseQuery, queryTerms, type Query, type QueryError } from '$lib/bodyview/query';

export type StatusChoice = 'all' | 'ok' | 'error';
export type OriginChoice = 'all' | 'you' | 'agents' | 'chains';

export interface HistoryViewState {
	search: string;
	statusFilter: StatusChoice;
	originFilter: OriginChoice;
	expandedId: number | null;
}

export const newHistoryViewState = (): HistoryViewState => ({
	search: '',
	statusFilter: 'all',
	originFilter: 'all',
	expandedId: null
});

export type Origin =
	| { kind: 'agent'; client: string; tool: string | null }
	| { kind: 'langgraph' }
	| { kind: 'chain'; chain: string; node: string | null; client: string | null }
	| { kind: 'user' };

function detailObject(text: string | null | undefined): Record<string, unknown> {
	const parsed = parseJson(text);
	return parsed !== null && typeof parsed === 'object' && !Array.isArray(parsed) ? (parsed as Record<string, unknown>) : {};
}

const str = (value: unknown) => (typeof value === 'string' && value !== '' ? value : null);

export function runOrigin(source: string | null, sourceDetail: string | null): Origin {
	const detail = detailObject(sourceDetail);
	if (source === 'mcp') return { kind: 'agent', client: str(detail.client) ?? 'agent', tool: str(detail.tool) };
	if (source === 'langgraph') return { kind: 'langgraph' };
	if (source === 'chain') return { kind: 'chain', chain: str(detail.chain) ?? 'chain', node: str(detail.node), client: str(detail.client) };
	return { kind: 'user' };
}

/** What a long stream let go, as its history row keeps it beside the source's own detail. */
export interface StreamDrop {
	events: number;
	bytes: number;
	kept: number;
}

/** The drop a history row's source detail records, or null. */
export function streamDropOf(sourceDetail: string | null): StreamDrop | null {
	const drop = detailObject(sourceDetail).streamDropped;
	if (!drop || typeof drop !== 'object') return null;
	const n = (v: unknown) => (typeof v === 'number' && Number.isFinite(v) && v >= 0 ? v : 0);
	const { events, bytes, kept } = drop as Record<string, unknown>;
	return { events: n(events), bytes: n(bytes), kept: n(kept) };
}

export interface ChainRunRow {
	id: number;
	ts: number;
	chain_name: string;
	success: number;
	duration_ms: number;
	error: string | null;
	source: string | null;
	source_detail: string | null;
}

/** The agent that started a chain run, or null for a run by the user. */
export function chainRunAgent(run: ChainRunRow): string | null {
	return run.source === 'mcp' ? str(detailObject(run.source_detail).client) : null;
}

export const RUN_FACETS = ['method', 'status', 'source', 'tests', 'protocol', 'provider', 'drift'] as const;

export const DRIFT_KINDS: Record<string, string> = {
	typeMismatch: 'type-change',
	missingRequired: 'missing-required',
	undocumentedField: 'undocumented-field',
	undeclaredStatus: 'undeclared-status',
	mediaTypeMismatch: 'media-type'
};

export interface OpenFinding {
	method: string;
	path: string;
	kind: string;
}

export interface RunFacets {
	text: string;
	values: Record<string, string[]>;
}

export function testsOutcome(testsJson: string | null): { passed: number; total: number } | null {
	const tests = parseJson(testsJson);
	if (!Array.isArray(tests) || tests.length === 0) return null;
	const passed = tests.filter((t) => (t as { passed?: unknown } | null)?.passed === true).length;
	return { passed, total: tests.length };
}

/** The path of a URL as typed: no scheme, host, query or fragment. */
export function urlPath(url: string): string {
	const rest = url.replace(/^[a-z][a-z0-9+.-]*:\/\/[^/?#]*/i, '');
	const path = rest.split(/[?#]/)[0] ?? '';
	return path === '' ? '/' : path;
}

export interface FacetContext {
	findings: OpenFinding[];
	provider: (method: string, url: string) => string | null;
}

export function runFacets(run: RunRow, context: FacetContext): RunFacets {
	const protocol = run.protocol || 'http';
	const origin = runOrigin(run.source, run.source_detail);
	const tests = testsOutcome(run.tests_json);
	const method = run.method.toUpperCase();
	const path = urlPath(run.url);
	const drift = context.findings
		.filter((f) => f.method.toUpperCase() === method && f.path === path)
		.map((f) => DRIFT_KINDS[f.kind] ?? f.kind);
	const provider = context.provider(run.method, run.url);
	const source = [...(run.source ? [run.source] : []), ...(origin.kind === 'user' ? ['you'] : [])];
	return {
		text: [run.method, run.url, run.name, String(run.status), protocol, run.error ?? ''].join(' '),
		values: {
			method: [run.method],
			status: [String(run.status)],
			protocol: [protocol],
			source,
			tests: [tests === null ? 'none' : tests.passed === tests.total ? 'passed' : 'failed'],
			provider: provider ? [provider] : [],
			drift
		}
	};
}

const STATUS_CLASS = /^[1-5]xx$/i;

function facetValueMatches(facet: string, wanted: string, value: string): boolean {
	if (facet === 'status') {
		const status = Number(value);
		const numeric = value.trim() !== '' && Number.isFinite(status);
		if (STATUS_CLASS.test(wanted)) return value.startsWith(wanted[0]!);
		if (wanted.toLowerCase() === 'ok') return numeric && status >= 200 && status <= 399;
		if (wanted.toLowerCase() === 'error') return numeric && (status >= 400 || status === 0);
		return value === wanted;
	}
	if (facet === 'drift') {
		const lower = wanted.toLowerCase();
		const long = Object.keys(DRIFT_KINDS).find((k) => k.toLowerCase() === lower);
		const short = long ? DRIFT_KINDS[long]! : lower;
		return value === short;
	}
	return value.toLowerCase() === wanted.toLowerCase();
}

/** Whether a parsed filter keeps a row with these facets; `facets` are the names the view carries. */
export function matchesRow(query: Query | null, row: RunFacets, facets: readonly string[]): boolean {
	const text = row.text.toLowerCase();
	return evaluate(query, (term) => {
		if (term.kind === 'text') return text.includes(term.text.toLowerCase());
		if (term.kind === 'facet') {
			if (!facets.includes(term.name)) return false;
			return (row.values[term.name] ?? []).some((v) => facetValueMatches(term.name, term.value, v));
		}
		return false;
	});
}

export interface FilterNote extends QueryError {
	kind: 'error' | 'warning';
}

/** The parsed filter, or null when it doesn't parse, with the notes the field shows. */
export function parseRowFilter(text: string, facets: readonly string[]) {
	const parsed = parseQuery(text);
	if (!parsed.ok) return { query: null, valid: false, notes: [{ ...parsed.error, kind: 'error' } as FilterNote] };
	const notes: FilterNote[] = [];
	for (const term of queryTerms(parsed.query)) {
		const span = { offset: term.offset, length: term.length };
		if (term.kind === 'path') {
			notes.push({ kind: 'warning', ...span, message: `\`${term.path}\` is a path into a response body — it can't filter rows here` });
		} else if (term.kind === 'facet' && !facets.includes(term.name)) {
			notes.push({ kind: 'warning', ...span, message: `this view doesn't carry \`${term.name}:\`` });
		}
	}
	return { query: parsed.query, valid: true, notes };
}

export const isSuccess = (status: number) => status >= 200 && status <= 399;

/** Runs that pass the status and sender choices and the text filter, in load order. */
export function filterRuns(
	runs: RunRow[],
	state: Pick<HistoryViewState, 'statusFilter' | 'originFilter'>,
	query: Query | null,
	context: FacetContext
): RunRow[] {
	return runs.filter((run) => {
		if (state.statusFilter === 'ok' && !isSuccess(run.status)) return false;
		if (state.statusFilter === 'error' && isSuccess(run.status)) return false;
		const origin = runOrigin(run.source, run.source_detail);
		if (state.originFilter === 'you' && origin.kind !== 'user') return false;
		if (
			state.originFilter === 'agents' &&
			!(origin.kind === 'agent' || origin.kind === 'langgraph' || (origin.kind === 'chain' && origin.client !== null))
		) {
			return false;
		}
		if (state.originFilter === 'chains' && origin.kind !== 'chain') return false;
		return matchesRow(query, runFacets(run, context), RUN_FACETS);
	});
}

export function filterChainRuns(
	runs: ChainRunRow[],
	state: Pick<HistoryViewState, 'statusFilter' | 'originFilter'>,
	query: Query | null
): ChainRunRow[] {
	return runs.filter((run) => {
		if (state.statusFilter === 'ok' && !run.success) return false;
		if (state.statusFilter === 'error' && run.success) return false;
		const agent = chainRunAgent(run) !== null;
		if (state.originFilter === 'you' && agent) return false;
		if (state.originFilter === 'agents' && !agent) return false;
		const row: RunFacets = {
			text: `${run.chain_name} ${run.error ?? ''}`,
			values: { source: agent ? ['mcp'] : ['you', 'chain'] }
		};
		return matchesRow(query, row, ['source']);
	});
}

/** "{n} ms" below a second, else seconds with two decimals. */
export const formatDuration = (ms: number) => (ms < 1000 ? `${Math.round(ms)} ms` : `${(ms / 1000).toFixed(2)} s`);

export function runStats(runs: RunRow[]) {
	if (runs.length === 0) return null;
	const ok = runs.filter((r) => isSuccess(r.status)).length;
	const total = runs.reduce((sum, r) => sum + r.duration_ms, 0);
	return {
		count: runs.length,
		okPercent: Math.round((ok * 100) / runs.length),
		avgMs: Math.round(total / runs.length)
	};
}

export type DayGroup = 'Today' | 'Yesterday' | 'Earlier';

export function groupByDay<T extends { ts: number }>(runs: T[], now = Date.now()): { label: DayGroup; runs: T[] }[] {
	const midnight = new Date(now);
	midnight.setHours(0, 0, 0, 0);
	const today = midnight.getTime();
	const yesterday = today - 86_400_000;
	const groups: { label: DayGroup; runs: T[] }[] = [
		{ label: 'Today', runs: [] },
		{ label: 'Yesterday', runs: [] },
		{ label: 'Earlier', runs: [] }
	];
	for (const run of runs) groups[run.ts >= today ? 0 : run.ts >= yesterday ? 1 : 2]!.runs.push(run);
	return groups.filter((g) => g.runs.length > 0);
}

export function relativeTime(ts: number, now = Date.now()): string {
	const seconds = Math.max(0, Math.floor((now - ts) / 1000));
	if (seconds < 60) return `${seconds}s ago`;
	if (seconds < 3600) return `${Math.floor(seconds / 60)}m ago`;
	if (seconds < 86_400) return `${Math.floor(seconds / 3600)}h ago`;
	return `${Math.floor(seconds / 86_400)}d ago`;
}

/** An error as one short line: white space collapsed, cut with "…". */
const PROTOCOL_BADGES: Record<string, string> = { grpc: 'GRPC', websocket: 'WS', graphql: 'GQL', mcp: 'MCP' };

/** What a request run's row shows first: the method of an HTTP send, else its protocol. */
export function runBadge(run: RunRow): string {
	const protocol = run.protocol || 'http';
	return protocol === 'http' ? run.method : (PROTOCOL_BADGES[protocol] ?? protocol.toUpperCase());
}

/** A send that failed before any reply: there is no status and no duration to show. */
export const failedBeforeReply = (run: RunRow) => run.status === 0;

export function shortError(text: string, max = 80): string {
	const flat = text.replace(/\s+/g, ' ').trim();
	return flat.length > max ? `${flat.slice(0, max - 1)}…` : flat;
}

export interface FacetHint {
	name: string;
	hint: string;
	values: string[];
}

export const FACET_HINTS: FacetHint[] = [
	{ name: 'status', hint: 'HTTP status — exact (404), a class (5xx), or ok / error', values: ['2xx', '3xx', '4xx', '5xx', 'ok', 'error'] },
	{ name: 'method', hint: 'HTTP method', values: ['GET', 'POST', 'PUT', 'PATCH', 'DELETE', 'HEAD', 'OPTIONS'] },
	{ name: 'source', hint: 'who sent it', values: ['you', 'mcp', 'chain', 'langgraph', 'gateway', 'tunnel', 'direct'] },
	{ name: 'tests', hint: "the request's own tests", values: ['passed', 'failed', 'none'] },
	{ name: 'drift', hint: 'contract drift recorded for this endpoint', values: Object.values(DRIFT_KINDS) },
	{ name: 'provider', hint: 'API provider name', values: [] },
	{ name: 'protocol', hint: 'http / grpc / graphql / websocket', values: [] }
];

export interface Suggestion {
	label: string;
	hint: string;
	/** The text that replaces the word at the cursor. */
	insert: string;
}

/** Suggestions for the word at the cursor: a facet's values after "name:", else the facet names. */
export function suggest(text: string, cursor: number, facets: readonly string[]) {
	const before = text.slice(0, cursor);
	const start = before.search(/-?[^\s()]*$/);
	const word = before.slice(start).replace(/^-/, '');
	const wordStart = cursor - word.length;
	const hints = FACET_HINTS.filter((h) => facets.includes(h.name));
	const colon = word.indexOf(':');
	let suggestions: Suggestion[];
	if (colon > 0) {
		const name = word.slice(0, colon).toLowerCase();
		const prefix = word.slice(colon + 1).toLowerCase();
		const hint = hints.find((h) => h.name === name);
		suggestions = (hint?.values ?? [])
			.filter((v) => v.toLowerCase().startsWith(prefix))
			.map((v) => ({ label: v, hint: '', insert: `${name}:${v}` }));
	} else {
		const prefix = word.toLowerCase();
		suggestions = hints
			.filter((h) => h.name.startsWith(prefix))
			.map((h) => ({ label: `${h.name}:`, hint: h.hint, insert: `${h.name}:` }));
	}
	return { suggestions: suggestions.slice(0, text === '' ? 6 : 12), from: wordStart, to: cursor };
}

/** The text with a suggestion put in place of the word at the cursor, and the new cursor. */
export function applySuggestion(text: string, from: number, to: number, insert: string) {
	const next = text.slice(0, from) + insert + text.slice(to);
	return { text: next, cursor: from + insert.length };
}
