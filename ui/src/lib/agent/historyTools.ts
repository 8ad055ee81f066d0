// get_history, get_run and diff_runs: what was sent, read back from the run history.
import { parseJson } from '$lib/history/db';
import { latestRuns, lastPassingRun, previousRun, runById, type RunRow } from '$lib/history/runs';
import { runBadge, runOrigin } from '$lib/history/runFilter';
import { sessionCalls } from '$lib/history/agent';
import { settings } from '$lib/settings/settings.svelte';
import { ToolError, argsOf, clamped, isObject, num, str } from './errors';
import { requireProject } from './common';
import { compareBodies } from './runDiff';
import { agentBodyCap, precheckFilters, runCache, shapeBody, shapeFilters, validateShape, type Shape } from './shaping';
import { toolStores } from './stores';
import type { AgentCall } from './types';

export const PREFIX = 2000;

const iso = (ms: number) => new Date(ms).toISOString();

/** Who sent a run, in the History view's words (its `source:` filter values). */
function sourceLabel(row: RunRow): string {
	const origin = runOrigin(row.source, row.source_detail);
	return origin.kind === 'agent' ? 'mcp' : origin.kind === 'user' ? 'you' : origin.kind;
}

export function runSummary(row: RunRow): Record<string, unknown> {
	const out: Record<string, unknown> = {
		id: row.id,
		at: iso(row.ts),
		name: row.name,
		method: runBadge(row),
		url: row.url,
		status: row.status,
		durationMs: row.duration_ms,
		protocol: row.protocol,
		source: sourceLabel(row)
	};
	if (row.error) out.error = row.error;
	return out;
}

export function testTally(testsJson: string | null): { passed: number; total: number } | null {
	const tests = parseJson(testsJson);
	if (!Array.isArray(tests) || tests.length === 0) return null;
	return { passed: tests.filter((t) => isObject(t) && t.passed === true).length, total: tests.length };
}

const utf8Length = (text: string) => new TextEncoder().encode(text).length;

/** Whether the stored prefix is shorter than the real body. */
export function prefixTruncated(row: Pick<RunRow, 'body_snippet' | 'response_bytes'>): boolean {
	const prefix = row.body_snippet ?? '';
	if ([...prefix].length >= PREFIX) return true;
	if (row.response_bytes !== null && row.response_bytes > 0) return row.response_bytes > utf8Length(prefix);
	return false;
}

/** A date as an agent writes it; null when it is no ISO-8601 date. */
export function parseSince(text: string): number | null {
	if (/^\d{4}-\d{2}-\d{2}$/.test(text)) {
		const ms = Date.parse(`${text}T00:00:00Z`);
		return Number.isNaN(ms) ? null : ms;
	}
	if (!/^\d{4}-\d{2}-\d{2}T\d{2}:\d{2}/.test(text)) return null;
	const ms = Date.parse(text);
	return Number.isNaN(ms) ? null : ms;
}

/**
 * The stored request as an agent reads it: the native redactor read it when the row was written,
 * with the values the send carried. A row kept before that is not read at all.
 */
export function storedRequest(row: Pick<RunRow, 'request_json' | 'redacted'>): unknown {
	if (row.redacted !== 1) return null;
	const parsed = parseJson(row.request_json);
	return parsed === undefined || typeof parsed === 'string' ? null : parsed;
}

const hasShaping = (shape: Shape) =>
	shape.select !== undefined || shape.bodyMode !== undefined || shape.maxItems !== undefined || shape.maxStringLength !== undefined || shape.expect !== undefined;

/** A row as an agent reads it: the body prefix of a row kept before the redactor read rows is left out. */
const readableRow = (row: RunRow): RunRow => (row.redacted === 1 ? row : { ...row, body_snippet: '', request_json: null });

async function readRun(id: number): Promise<RunRow> {
	const row = await runById(toolStores.db, id).catch(() => null);
	if (!row) throw new ToolError(`unknown run id: ${id}`);
	return readableRow(row);
}

const side = (row: RunRow) => ({
	id: row.id,
	at: iso(row.ts),
	method: runBadge(row),
	url: row.url,
	status: row.status,
	durationMs: row.duration_ms,
	tests: testTally(row.tests_json)
});

export function historyTools() {
	return {
		get_history: async (call: AgentCall) => {
			requireProject(toolStores.project());
			const args = argsOf(call.args);
			const limit = clamped(args, 'limit', 50, 1, 500);
			const method = str(args, 'method')?.toUpperCase();
			const status = num(args, 'status');
			const matches = (row: RunRow) =>
				(method === undefined || row.method === method || runBadge(row) === method) && (status === undefined || row.status === status);
			const db = toolStores.db;
			const sessionId = str(args, 'sessionId');
			const runs: RunRow[] = [];
			if (sessionId !== undefined) {
				const calls = (await sessionCalls(db, sessionId).catch(() => [])) as { run_id: number }[];
				for (const c of [...calls].reverse()) {
					if (runs.length >= limit) break;
					const row = await runById(db, c.run_id).catch(() => null);
					if (row && matches(row)) runs.push(row);
				}
			} else {
				const sinceText = str(args, 'since');
				const since = sinceText === undefined ? null : parseSince(sinceText);
				if (sinceText !== undefined && since === null) throw new ToolError('invalid "since" — use an ISO-8601 timestamp');
				const filtered = method !== undefined || status !== undefined || since !== null;
				const read = filtered ? Math.max(4 * limit, settings.current.maxHistoryEntries) : limit;
				const rows = await latestRuns(db, read).catch(() => [] as RunRow[]);
				for (const row of rows) {
					if (runs.length >= limit) break;
					if (matches(row) && (since === null || row.ts >= since)) runs.push(row);
				}
			}
			return { runs: runs.map(runSummary) };
		},

		get_run: async (call: AgentCall) => {
			requireProject(toolStores.project());
			const args = argsOf(call.args);
			const id = num(args, 'id');
			if (id === undefined) throw new ToolError('missing required argument: id');
			const shape = validateShape(args, false);
			const jq = toolStores.jq;
			await precheckFilters(shapeFilters(shape), jq);
			const row = await readRun(id);
			let sourceDetail: unknown = null;
			if (row.source_detail) sourceDetail = parseJson(row.source_detail) ?? row.source_detail;
			const head: Record<string, unknown> = {
				...runSummary(row),
				sourceDetail,
				requestBytes: row.request_bytes,
				responseBytes: row.response_bytes,
				request: storedRequest(row),
				tests: parseJson(row.tests_json) ?? null
			};
			const cached = runCache.get(id);
			if (cached && cached.response.status === row.status) {
				// Kept only as the native redactor answered it.
				const body = typeof cached.response.body === 'string' ? cached.response.body : '';
				return { ...head, bodySource: 'full', ...(await shapeBody(body, shape, jq, agentBodyCap())) };
			}
			const prefix = row.body_snippet ?? '';
			if (hasShaping(shape)) {
				const shaped = await shapeBody(prefix, shape, jq, agentBodyCap());
				const out: Record<string, unknown> = { ...head, bodySource: 'historyPrefix', ...shaped };
				if ('selectError' in shaped && prefix.length >= PREFIX) {
					out.note = `History keeps only the first ${PREFIX} characters of a body, so this JSON is cut off. Re-send with select to filter the full response.`;
				}
				return out;
			}
			const offset = Math.min(prefix.length, Math.max(0, Math.floor(num(args, 'body_offset') ?? 0)));
			const limit = Math.max(1, Math.floor(Math.min(num(args, 'body_limit') ?? PREFIX, agentBodyCap())));
			const body = prefix.slice(offset, offset + limit);
			const next = offset + body.length < prefix.length ? offset + body.length : null;
			const truncated = prefixTruncated(row);
			return {
				...head,
				bodySource: 'historyPrefix',
				body,
				bodyOffset: offset,
				storedBodyLength: prefix.length,
				nextBodyOffset: next,
				truncated,
				bodyRecorded: prefix !== '' || row.status === 0 || row.response_bytes === 0,
				bodyTruncated: truncated || offset > 0 || next !== null
			};
		},

		diff_runs: async (call: AgentCall) => {
			requireProject(toolStores.project());
			const args = argsOf(call.args);
			const id = num(args, 'id');
			if (id === undefined) throw new ToolError('missing required argument: id');
			const other = num(args, 'other');
			const against = str(args, 'against');
			if (other !== undefined && against !== undefined) throw new ToolError('pass either "other" or "against", not both');
			if (other === undefined && against === undefined) {
				throw new ToolError('pass "other" (the baseline run id) or "against": "previous" | "last_passing"');
			}
			if (against !== undefined && against !== 'previous' && against !== 'last_passing') {
				throw new ToolError(`unknown "against": ${against} — use "previous" or "last_passing"`);
			}
			const run = await readRun(id);
			const db = toolStores.db;
			let base: RunRow;
			if (other !== undefined) base = await readRun(other);
			else if (against === 'previous') {
				const found = await previousRun(db, run).catch(() => null);
				if (!found) throw new ToolError(`run #${id} has no earlier run of ${run.method} ${run.url}`);
				base = readableRow(found);
			} else {
				const found = await lastPassingRun(db, run.method, run.url, run.id).catch(() => null);
				if (!found) {
					throw new ToolError(`no passing run (2xx, every test passed, body recorded) of ${run.method} ${run.url} besides #${id}`);
				}
				base = readableRow(found);
			}
			const truncated = prefixTruncated(base) || prefixTruncated(run);
			const result: Record<string, unknown> = {
				against: other !== undefined ? 'other' : against,
				base: side(base),
				run: side(run),
				sameEndpoint: base.method === run.method && base.url === run.url,
				statusChanged: base.status !== run.status,
				durationDeltaMs: run.duration_ms - base.duration_ms,
				body: compareBodies(base.body_snippet ?? '', run.body_snippet ?? '', truncated)
			};
			if (base.body_snippet && run.body_snippet && truncated) {
				result.note = `History keeps only the first ${PREFIX} characters of a body, so differences past that are not visible.`;
			}
			return result;
		}
	};
}
