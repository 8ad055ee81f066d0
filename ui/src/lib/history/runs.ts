// Run history, chain runs and LangGraph runs of the history database.
import { hideSentCredentials } from '$lib/ipc/commands';
import { settings } from '$lib/settings/settings.svelte';
import type { SqlValue } from '$lib/ipc/plugins';
import { parseJson, placeholders, type HistoryDb } from './db';
import { REBUILD_FTS, RUN_COLUMNS } from './schema';

export interface ScriptLogLine {
	source: string;
	message: string;
	[key: string]: unknown;
}

/** The parts of a response a history row keeps. */
export interface RunResponse {
	status: number;
	duration_ms: number;
	body?: string | null;
	tests?: { passed?: boolean; [key: string]: unknown }[] | null;
	scriptLogs?: ScriptLogLine[] | null;
	/** What the send carried and the reply set, as the engine reports them: the redactor's values. */
	sentRequest?: unknown;
	headers?: Record<string, string> | null;
}

/** The auth provider a send went through: its secrets count as sent. */
export interface RunProvider {
	providerName: string;
	workspaceDir: string | null;
	projectId: string | null;
}

export interface RunDetails {
	protocol?: string | null;
	source?: string | null;
	sourceDetail?: unknown;
	requestBytes?: number | null;
	responseBytes?: number | null;
	error?: string | null;
	requestJson?: string | null;
	provider?: RunProvider | null;
}

export interface RunRow {
	id: number;
	ts: number;
	name: string;
	method: string;
	url: string;
	status: number;
	duration_ms: number;
	body_snippet: string;
	protocol: string | null;
	source: string | null;
	source_detail: string | null;
	request_bytes: number | null;
	response_bytes: number | null;
	error: string | null;
	cloud_synced: number;
	request_json: string | null;
	tests_json: string | null;
	script_logs_json: string | null;
	/** 1 once the native redactor has read the row's texts; older rows have 0. */
	redacted: number;
}

// ---------------------------------------------------------------- recording runs

const LOG_SUFFIX = /\s\(log: ([\s\S]*)\)$/;

/** Script console lines: the response's own, else those an error text carries in its log suffix. */
export function scriptLogLines(response: RunResponse | null, error: string | null | undefined): ScriptLogLine[] {
	if (response?.scriptLogs && response.scriptLogs.length > 0) return response.scriptLogs;
	if (!error) return [];
	const match = LOG_SUFFIX.exec(error);
	if (!match) return [];
	const node = /chain node '([^']*)'/.exec(error);
	const source = error.includes('pre-request script')
		? 'pre'
		: error.includes('post-request script')
			? 'post'
			: error.includes('auth script')
				? 'auth'
				: node
					? `node ${node[1]}`
					: 'script';
	return match[1]!
		.split(' | ')
		.filter((piece) => piece !== '')
		.map((message) => ({ source, message }));
}

/** Inserts one run; the new row id, or null without a database. */
export async function recordRun(
	db: HistoryDb,
	name: string,
	method: string,
	url: string,
	response: RunResponse | null,
	details: RunDetails = {}
): Promise<number | null> {
	if (!db.hasFolder) return null;
	const row = runRow(name, method, await hiddenTexts(url, response, details), response, details);
	return db.execute(`INSERT INTO run_history (${INSERT_COLUMNS}) VALUES ${rowPlaceholders(1)}`, row);
}

const INSERT_COLUMNS = `ts, name, method, url, status, duration_ms, body_snippet, protocol, source,
	source_detail, request_bytes, response_bytes, error, cloud_synced, request_json, tests_json, script_logs_json, redacted`;
const RUN_VALUES = 16;

// "($1, …, $13, 0, $14, $15, $16, 1), (…)" for `count` rows; cloud_synced is always 0, and every
// row written here has been through the redactor.
const rowPlaceholders = (count: number) =>
	Array.from({ length: count }, (_, r) => {
		const at = (i: number) => `$${r * RUN_VALUES + i}`;
		return `(${[...Array.from({ length: 13 }, (_, i) => at(i + 1)), '0', at(14), at(15), at(16), '1'].join(', ')})`;
	}).join(', ');

// The redactor reads this much of a body: past the kept prefix, so that an encoded value the
// prefix's cut crosses is hidden whole, and not the whole body, which the row never keeps.
const HIDDEN_BODY = 16_000;

// Half a character is no text the native side reads: a cut inside a pair of surrogates ends before it.
const wholePrefix = (text: string, units: number) => {
	const cut = text.slice(0, units);
	return /[\ud800-\udbff]$/.test(cut) ? cut.slice(0, -1) : cut;
};

interface RowTexts {
	url: string;
	body: string;
	request: unknown;
	error: string | null;
	tests: unknown[] | null;
	scriptLogs: ScriptLogLine[];
}

/**
 * The row's texts as the database may keep them: one pass of the native redactor, handed what
 * the send carried (its credential headers, query members and cookies, the cookies the reply
 * set, the provider's secrets, the credentials its request holds), hides each of them however
 * the peer echoed it. Without an answer, nothing that could hold one is kept.
 */
async function hiddenTexts(url: string, response: RunResponse | null, details: RunDetails): Promise<RowTexts> {
	const texts: RowTexts = {
		url,
		body: response && settings.recordResponseBodies ? wholePrefix(response.body ?? '', HIDDEN_BODY) : '',
		request: details.requestJson == null ? null : parseJson(details.requestJson),
		error: details.error ?? null,
		tests: response?.tests && response.tests.length > 0 ? response.tests : null,
		scriptLogs: scriptLogLines(response, details.error)
	};
	const provider = details.provider ?? null;
	try {
		const hidden = await hideSentCredentials<RowTexts>({
			response: { ...texts, sentRequest: response?.sentRequest ?? null, headers: response?.headers ?? null },
			workspaceDir: provider?.workspaceDir ?? null,
			projectId: provider?.projectId ?? null,
			providerName: provider?.providerName ?? null
		});
		return { ...texts, ...pick(hidden) };
	} catch {
		return { url, body: '', request: null, error: texts.error === null ? null : 'the error was not kept', tests: null, scriptLogs: [] };
	}
}

const pick = (hidden: RowTexts): Partial<RowTexts> => ({
	url: typeof hidden.url === 'string' ? hidden.url : '',
	body: typeof hidden.body === 'string' ? hidden.body : '',
	request: hidden.request ?? null,
	error: typeof hidden.error === 'string' ? hidden.error : null,
	tests: Array.isArray(hidden.tests) ? hidden.tests : null,
	scriptLogs: Array.isArray(hidden.scriptLogs) ? hidden.scriptLogs : []
});

function runRow(name: string, method: string, texts: RowTexts, response: RunResponse | null, details: RunDetails): SqlValue[] {
	// 4000 UTF-16 units hold the first 2000 characters; spreading a large body whole would stall the page.
	const snippet = [...texts.body.slice(0, 4000)].slice(0, 2000).join('');
	return [
		Date.now(),
		name,
		method,
		texts.url,
		response?.status ?? 0,
		response?.duration_ms ?? 0,
		snippet,
		details.protocol ?? null,
		details.source ?? null,
		details.sourceDetail === undefined ? null : JSON.stringify(details.sourceDetail),
		details.requestBytes ?? null,
		details.responseBytes ?? null,
		texts.error,
		texts.request === null || texts.request === undefined ? null : JSON.stringify(texts.request),
		texts.tests ? JSON.stringify(texts.tests) : null,
		texts.scriptLogs.length > 0 ? JSON.stringify(texts.scriptLogs) : null
	];
}

// Rows per statement: each statement is one transaction, so a long chain's node rows cost a few
// disk syncs rather than one each; 200 rows stay well under SQLite's limit of bound values.
const ROWS_PER_INSERT = 200;

async function recordRuns(db: HistoryDb, rows: SqlValue[][]): Promise<void> {
	for (let at = 0; at < rows.length; at += ROWS_PER_INSERT) {
		const chunk = rows.slice(at, at + ROWS_PER_INSERT);
		await db.execute(`INSERT INTO run_history (${INSERT_COLUMNS}) VALUES ${rowPlaceholders(chunk.length)}`, chunk.flat());
	}
}

async function deleteRuns(db: HistoryDb, where: string, values: (number | string)[]): Promise<void> {
	const conn = await db.connection();
	if (!conn) return;
	await conn.execute(`DELETE FROM run_history${where}`, values);
	// No triggers feed the index: it is rebuilt after every deletion.
	await conn.execute(REBUILD_FTS);
}

export const clearHistory = (db: HistoryDb) => deleteRuns(db, '', []);
export const deleteRun = (db: HistoryDb, id: number) => deleteRuns(db, ' WHERE id = $1', [id]);
export const pruneBefore = (db: HistoryDb, time: number) => deleteRuns(db, ' WHERE ts < $1', [time]);

/** Retention when a project opens: nothing for 0 days (keep forever). */
export async function applyRetention(db: HistoryDb, days: number, now = Date.now()): Promise<void> {
	if (days > 0) await pruneBefore(db, now - days * 86_400_000);
}

export const latestRuns = (db: HistoryDb, limit = 50) =>
	db.select<RunRow>(`SELECT ${RUN_COLUMNS} FROM run_history ORDER BY ts DESC, id DESC LIMIT $1`, [limit]);

export const mostUsedEndpoints = (db: HistoryDb, since: number, limit = 200) =>
	db.select<{ method: string; url: string; count: number }>(
		`SELECT method, url, COUNT(*) AS count FROM run_history WHERE ts >= $1 AND status > 0
		GROUP BY method, url ORDER BY count DESC LIMIT $2`,
		[since, limit]
	);

export async function runById(db: HistoryDb, id: number): Promise<RunRow | null> {
	const rows = await db.select<RunRow>(`SELECT ${RUN_COLUMNS} FROM run_history WHERE id = $1`, [id]);
	return rows[0] ?? null;
}

export async function previousRun(
	db: HistoryDb,
	run: Pick<RunRow, 'id' | 'method' | 'url'>
): Promise<RunRow | null> {
	const rows = await db.select<RunRow>(
		`SELECT ${RUN_COLUMNS} FROM run_history WHERE method = $1 AND url = $2 AND id < $3 ORDER BY id DESC LIMIT 1`,
		[run.method, run.url, run.id]
	);
	return rows[0] ?? null;
}

export async function latestSentRequest(db: HistoryDb, method: string, url: string): Promise<string | null> {
	const rows = await db.select<{ request_json: string }>(
		`SELECT request_json FROM run_history WHERE method = $1 AND url = $2 AND request_json IS NOT NULL
		ORDER BY ts DESC, id DESC LIMIT 1`,
		[method, url]
	);
	return rows[0]?.request_json ?? null;
}

const SUCCESS_COLUMNS = 'id, ts, status, source, source_detail, request_json, tests_json';

export const successfulRunsWithRequests = (db: HistoryDb, method: string, url: string, limit = 10) =>
	db.select(
		`SELECT ${SUCCESS_COLUMNS} FROM run_history WHERE method = $1 AND url = $2
		AND status BETWEEN 200 AND 299 AND request_json IS NOT NULL ORDER BY ts DESC, id DESC LIMIT $3`,
		[method, url, limit]
	);

export const successfulRunsOfMethod = (db: HistoryDb, method: string, limit = 100) =>
	db.select(
		`SELECT ${SUCCESS_COLUMNS}, url FROM run_history WHERE method = $1
		AND status BETWEEN 200 AND 299 AND request_json IS NOT NULL ORDER BY ts DESC, id DESC LIMIT $2`,
		[method, limit]
	);

function testsFailed(testsJson: string | null): boolean {
	const tests = parseJson(testsJson);
	if (!Array.isArray(tests) || tests.length === 0) return false;
	const passed = tests.filter((t) => (t as { passed?: unknown } | null)?.passed === true).length;
	return passed < tests.length;
}

/** The newest passing run of an endpoint with a body, skipping one run id. */
export async function lastPassingRun(
	db: HistoryDb,
	method: string,
	url: string,
	skipId: number | null = null
): Promise<RunRow | null> {
	const rows = await db.select<RunRow>(
		`SELECT ${RUN_COLUMNS} FROM run_history WHERE method = $1 AND url = $2 AND status BETWEEN 200 AND 299
		ORDER BY ts DESC, id DESC LIMIT 25`,
		[method, url]
	);
	return pickPassingRun(rows, skipId);
}

/** The first row, newest first, other than the skipped one, with a body and no failed test. */
export const pickPassingRun = <T extends Pick<RunRow, 'id' | 'body_snippet' | 'tests_json'>>(rows: T[], skipId: number | null): T | null =>
	rows.find((r) => r.id !== skipId && r.body_snippet !== '' && !testsFailed(r.tests_json)) ?? null;

/** What the upload queues need of a database: the history database or one project's connection. */
export type UploadDb = Pick<HistoryDb, 'select'> & { execute(query: string, values?: SqlValue[]): Promise<unknown> };

/** Oldest rows not yet uploaded, less the ids skipped, and marking rows uploaded, for one table. */
export function uploadQueue(table: string, columns: string) {
	return {
		next: (db: UploadDb, limit = 200, skip: readonly number[] = []) => {
			// Parameters in the order they appear: the native side binds them so.
			const skipped = skip.length === 0 ? '' : ` AND id NOT IN (${placeholders(skip.length)})`;
			return db.select(
				`SELECT ${columns} FROM ${table} WHERE cloud_synced = 0${skipped} ORDER BY ts ASC, id ASC LIMIT $${skip.length + 1}`,
				[...skip, limit]
			);
		},
		markUploaded: async (db: UploadDb, ids: number[]) => {
			if (ids.length === 0) return;
			await db.execute(`UPDATE ${table} SET cloud_synced = 1 WHERE id IN (${placeholders(ids.length)})`, ids);
		}
	};
}

export const runUploads = uploadQueue(
	'run_history',
	'id, ts, name, method, url, status, duration_ms, protocol, source, source_detail, request_bytes, response_bytes, error'
);

// ---------------------------------------------------------------- chain runs

export interface ChainNodeResult {
	id: string;
	kind: string;
	status?: number | null;
	body?: string | null;
	durationMs?: number | null;
	retried?: boolean | null;
	skipped?: boolean | null;
	error?: string | null;
	sentRequest?: { method?: string; url?: string } | null;
	/** The node as the user knows it (its request's name, or its step); the id when absent. */
	label?: string;
	[key: string]: unknown;
}

export async function recordChainRun(
	db: HistoryDb,
	chainName: string,
	durationMs: number,
	nodes: ChainNodeResult[],
	error: string | null,
	details: { source?: string | null; sourceDetail?: unknown; client?: string | null } = {}
): Promise<number | null> {
	const rows: Promise<SqlValue[]>[] = [];
	for (const node of nodes) {
		if (!db.hasFolder || node.kind !== 'request' || node.skipped || (node.status == null && !node.error)) continue;
		const sourceDetail: Record<string, unknown> = { chain: chainName, node: node.id };
		if (details.client) sourceDetail.client = details.client;
		const response: RunResponse | null =
			node.status != null
				? { status: node.status, body: node.body ?? '', duration_ms: node.durationMs ?? 0, sentRequest: node.sentRequest ?? null }
				: null;
		const row: RunDetails = { protocol: 'http', source: 'chain', sourceDetail, error: response ? null : (node.error ?? null) };
		const url = node.sentRequest?.url ?? node.label ?? node.id;
		const name = `${chainName} · ${node.label ?? node.id}`;
		rows.push(hiddenTexts(url, response, row).then((texts) => runRow(name, node.sentRequest?.method ?? '', texts, response, row)));
	}
	// Node runs are written without waiting; they may land after the chain row.
	void Promise.all(rows)
		.then((kept) => recordRuns(db, kept))
		.catch(() => {});
	const success = !error && nodes.every((n) => !n.error) ? 1 : 0;
	const reduced = nodes.map((n) => ({
		id: n.id,
		kind: n.kind,
		durationMs: n.durationMs ?? 0,
		retried: n.retried ?? false,
		skipped: n.skipped ?? false,
		...(n.error != null ? { error: n.error } : {})
	}));
	return db.execute(
		`INSERT INTO chain_run_history (ts, chain_name, success, duration_ms, nodes, error, cloud_synced, source, source_detail)
		VALUES ($1, $2, $3, $4, $5, $6, 0, $7, $8)`,
		[
			Date.now(),
			chainName,
			success,
			durationMs,
			JSON.stringify(reduced),
			error,
			details.source ?? null,
			details.sourceDetail == null ? null : JSON.stringify(details.sourceDetail)
		]
	);
}

export const latestChainRuns = (db: HistoryDb, limit = 50) =>
	db.select(
		`SELECT id, ts, chain_name, success, duration_ms, error, source, source_detail FROM chain_run_history
		ORDER BY ts DESC, id DESC LIMIT $1`,
		[limit]
	);

export const chainRunUploads = uploadQueue(
	'chain_run_history',
	'id, ts, chain_name, success, duration_ms, nodes, error'
);

// ---------------------------------------------------------------- LangGraph runs

interface StreamEvent {
	type: string;
	time?: number;
	[key: string]: unknown;
}

interface MessageEntry {
	id: string;
	node: string | null;
	textLength: number;
	hasReasoning: boolean;
	toolCallNames: string[];
}

/** The summary of a LangGraph run's stream events. */
export function summariseLanggraph(events: StreamEvent[]) {
	const messages = new Map<string, MessageEntry>();
	const tools = new Map<string, { id: string; toolName: string; status: string; durationMs: number; start?: number }>();
	let totalTokens: number | null = null;
	for (const event of events) {
		if (event.type === 'messageFinal') {
			const message = (event.message ?? {}) as {
				text?: string;
				reasoning?: unknown;
				hasReasoning?: boolean;
				toolCalls?: { name?: string }[];
				usage?: { totalTokens?: number };
			};
			const id = String(event.messageId);
			const earlier = messages.get(id);
			const node = typeof event.node === 'string' ? event.node : (earlier?.node ?? null);
			const entry: MessageEntry = {
				id,
				node,
				textLength: (message.text ?? '').length,
				hasReasoning: message.hasReasoning ?? Boolean(message.reasoning),
				toolCallNames: (message.toolCalls ?? []).map((c) => String(c.name ?? ''))
			};
			if (earlier) Object.assign(earlier, entry);
			else messages.set(id, entry);
			if (typeof message.usage?.totalTokens === 'number') totalTokens = (totalTokens ?? 0) + message.usage.totalTokens;
		} else if (event.type === 'toolExecutionStarted') {
			const id = String(event.executionId);
			tools.set(id, { id, toolName: String(event.toolName ?? 'tool'), status: 'running', durationMs: 0, start: event.time });
		} else if (event.type === 'toolExecutionFinished') {
			const id = String(event.executionId);
			const entry = tools.get(id) ?? { id, toolName: 'tool', status: 'running', durationMs: 0 };
			entry.status = event.error ? 'error' : 'done';
			entry.durationMs = entry.start !== undefined && event.time !== undefined ? event.time - entry.start : 0;
			tools.set(id, entry);
		}
	}
	return {
		messages: [...messages.values()],
		toolExecutions: [...tools.values()].map(({ id, toolName, status, durationMs }) => ({ id, toolName, status, durationMs })),
		totalTokens
	};
}

export async function recordLanggraphRun(
	db: HistoryDb,
	requestName: string,
	url: string,
	streamMode: string,
	durationMs: number,
	events: StreamEvent[],
	error: string | null
): Promise<number | null> {
	const summary = summariseLanggraph(events);
	const success = !error && summary.toolExecutions.every((t) => t.status !== 'error') ? 1 : 0;
	const id = await db.execute(
		`INSERT INTO langgraph_run_history (ts, request_name, url, success, duration_ms, stream_mode, message_count,
			tool_call_count, total_tokens, summary, error, cloud_synced)
		VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9, $10, $11, 0)`,
		[
			Date.now(),
			requestName,
			url,
			success,
			durationMs,
			streamMode,
			summary.messages.length,
			summary.toolExecutions.length,
			summary.totalTokens,
			JSON.stringify(summary),
			error
		]
	);
	if (id === null) return null;
	await recordRun(db, requestName, 'POST', url, null, {
		protocol: 'langgraph',
		source: 'langgraph',
		sourceDetail: { id },
		error
	});
	return id;
}

export async function langgraphRunById(db: HistoryDb, id: number) {
	const rows = await db.select('SELECT * FROM langgraph_run_history WHERE id = $1', [id]);
	return rows[0] ?? null;
}

