// Contract drift, the secret-scan allowlist, and agent events and sessions.
import { clampLimit, parseJson, placeholders, type HistoryDb } from './db';
import { uploadQueue } from './runs';

// ---------------------------------------------------------------- contract drift

export interface DriftFinding {
	kind: string;
	fieldPath?: string | null;
	expected?: string | null;
	actual?: string | null;
}

export async function recordFindings(
	db: HistoryDb,
	providerId: string,
	providerName: string,
	method: string,
	path: string,
	status: number,
	findings: DriftFinding[]
): Promise<void> {
	for (const f of findings) {
		await db.execute(
			`INSERT INTO contract_drift_history (ts, provider_id, provider_name, method, path, status, kind, field_path,
				expected, actual) VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9, $10)`,
			[Date.now(), providerId, providerName, method, path, status, f.kind, f.fieldPath ?? null, f.expected ?? null, f.actual ?? null]
		);
	}
}

export const findingsBetween = (db: HistoryDb, from: number, to: number, limit = 500) =>
	db.select('SELECT * FROM contract_drift_history WHERE ts BETWEEN $1 AND $2 ORDER BY ts ASC, id ASC LIMIT $3', [
		from,
		to,
		limit
	]);

export const openFindings = (db: HistoryDb, limit = 200) =>
	db.select('SELECT * FROM contract_drift_history WHERE dismissed = 0 ORDER BY ts DESC, id DESC LIMIT $1', [limit]);

export async function dismissFinding(db: HistoryDb, id: number): Promise<void> {
	await db.execute('UPDATE contract_drift_history SET dismissed = 1 WHERE id = $1', [id]);
}

export async function dismissAllFindings(db: HistoryDb, providerId: string | null): Promise<void> {
	if (providerId === null) await db.execute('UPDATE contract_drift_history SET dismissed = 1 WHERE dismissed = 0');
	else await db.execute('UPDATE contract_drift_history SET dismissed = 1 WHERE provider_id = $1', [providerId]);
}

export const driftUploads = uploadQueue(
	'contract_drift_history',
	'id, ts, provider_name, method, path, status, kind, field_path, expected, actual'
);

// ---------------------------------------------------------------- secret-scan allowlist

export interface ScanFinding {
	fingerprint: string;
	kind: string;
	fieldPath: string;
}

export async function allowedFingerprints(db: HistoryDb, findings: ScanFinding[]): Promise<Set<string>> {
	if (findings.length === 0) return new Set();
	const rows = await db.select<{ fingerprint: string }>(
		`SELECT fingerprint FROM secret_scan_allowlist WHERE fingerprint IN (${placeholders(findings.length)})`,
		findings.map((f) => f.fingerprint)
	);
	return new Set(rows.map((r) => r.fingerprint));
}

export async function allowFinding(db: HistoryDb, finding: ScanFinding, filePath: string): Promise<void> {
	await db.execute(
		`INSERT INTO secret_scan_allowlist (fingerprint, kind, field_path, file_path, created_at)
		VALUES ($1, $2, $3, $4, $5) ON CONFLICT(fingerprint) DO NOTHING`,
		[finding.fingerprint, finding.kind, finding.fieldPath, filePath, Date.now()]
	);
}

export async function clearAllowlist(db: HistoryDb): Promise<void> {
	await db.execute('DELETE FROM secret_scan_allowlist');
}

// ---------------------------------------------------------------- agent events

export interface AgentEvent {
	ts: number;
	client: string;
	clientVersion?: string | null;
	session?: string | null;
	kind: string;
	/** The called name; for approvals the tool asked about is `askedTool`. */
	name?: string | null;
	askedTool?: string | null;
	decision?: string | null;
	/** Whether the call succeeded; absent when it has no outcome. */
	ok?: boolean | null;
	durationMs?: number | null;
	bytesOut?: number | null;
	runId?: number | null;
	providerId?: string | null;
	endpointId?: string | null;
	summary: string;
	argsPreview?: string | null;
	error?: string | null;
	note?: string | null;
	detail?: Record<string, unknown> | null;
	agentSession?: string | null;
}

const DETAIL_LIMIT = 64_000;
const PRUNE_EVERY = 1000;
const KEEP_EVENTS = 20_000;
const THIRTY_DAYS = 30 * 86_400_000;

/** The event's detail as stored: long ones shortened by kind, or dropped. */
export function detailJson(kind: string, detail: Record<string, unknown> | null | undefined): string | null {
	if (detail == null) return null;
	const text = JSON.stringify(detail);
	if (text.length <= DETAIL_LIMIT) return text;
	if (kind === 'save_request' || kind === 'save_chain' || kind === 'edit_endpoint') {
		const omit = (v: unknown) => (v == null ? null : { omitted: true, chars: JSON.stringify(v).length });
		return JSON.stringify({ ...detail, before: omit(detail.before), after: omit(detail.after) });
	}
	if (kind === 'run_chain') {
		const failures = Array.isArray(detail.failures) ? detail.failures : [];
		const cut = failures.slice(0, 5).map((f) => (typeof f === 'string' ? f : JSON.stringify(f)).slice(0, 500));
		return JSON.stringify({ ...detail, failures: cut });
	}
	return null;
}

function pruneEvents(db: HistoryDb, now: number, epoch: number): void {
	db.queueWrite('DELETE FROM agent_events WHERE ts < $1', [now - THIRTY_DAYS], epoch).catch(() => {});
	db.queueWrite(
		'DELETE FROM agent_events WHERE id <= (SELECT id FROM agent_events ORDER BY id DESC LIMIT 1 OFFSET $1)',
		[KEEP_EVENTS],
		epoch
	).catch(() => {});
}

/**
 * Queues the event's row with the other writes of the moment; answers its id once written. The
 * row goes to the project open at `epoch` (by default the one open now), or nowhere.
 */
export async function recordAgentEvent(db: HistoryDb, event: AgentEvent, epoch = db.epoch): Promise<number | null> {
	if ((await db.connection()) === null || db.epoch !== epoch) return null;
	if (db.agentInsertsSincePrune === null || db.agentInsertsSincePrune >= PRUNE_EVERY) {
		db.agentInsertsSincePrune = 0;
		pruneEvents(db, event.ts, epoch);
	}
	db.agentInsertsSincePrune += 1;
	const measured = event.kind === 'tool' || event.kind === 'resource';
	const status = event.kind === 'approval' || event.ok == null ? null : event.ok ? 'ok' : 'error';
	return db.queueWrite(
		`INSERT INTO agent_events (ts, client, client_version, session, kind, tool, decision, status, duration_ms,
			bytes_out, run_id, provider_id, endpoint_id, summary, args_preview, error, note, detail_json, agent_session)
		VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9, $10, $11, $12, $13, $14, $15, $16, $17, $18, $19)`,
		[
			event.ts,
			event.client,
			event.clientVersion ?? null,
			event.session ?? null,
			event.kind,
			(event.kind === 'approval' ? event.askedTool : event.name) ?? null,
			event.decision ?? null,
			status,
			measured ? (event.durationMs ?? null) : null,
			measured ? (event.bytesOut ?? null) : null,
			event.runId ?? null,
			event.providerId ?? null,
			event.endpointId ?? null,
			event.summary,
			event.argsPreview ?? null,
			event.error ?? null,
			event.note ?? null,
			detailJson(event.kind, event.detail),
			event.agentSession ?? null
		],
		epoch
	);
}

/** Fills in a stored event's arguments preview, written once the native credential rule has read it. */
export const setAgentEventPreview = (db: HistoryDb, id: number, argsPreview: string, epoch: number) =>
	db.queueWrite('UPDATE agent_events SET args_preview = $1 WHERE id = $2', [argsPreview, id], epoch);

export async function agentEvents(
	db: HistoryDb,
	filter: { from?: number; to?: number; client?: string; session?: string; limit?: number } = {}
) {
	const where: string[] = [];
	const values: (number | string)[] = [];
	const add = (clause: string, value: number | string | undefined) => {
		if (value === undefined) return;
		values.push(value);
		where.push(`${clause} $${values.length}`);
	};
	add('ts >=', filter.from);
	add('ts <=', filter.to);
	add('client =', filter.client);
	add('session =', filter.session);
	values.push(clampLimit(filter.limit, 5000, 20_000));
	const rows = await db.select(
		`SELECT * FROM agent_events${where.length ? ` WHERE ${where.join(' AND ')}` : ''}
		ORDER BY ts DESC, id DESC LIMIT $${values.length}`,
		values
	);
	return rows.reverse();
}

/** The content hashes of the requests agents saved, as their save events recorded them. */
export async function agentSavedRequestHashes(db: HistoryDb): Promise<string[]> {
	const rows = await db.select<{ detail_json: string | null }>(
		`SELECT detail_json FROM agent_events WHERE kind = 'tool' AND tool = 'save_request' AND status = 'ok' AND detail_json IS NOT NULL`
	);
	const hashes: string[] = [];
	for (const row of rows) {
		const detail = parseJson(row.detail_json) as { afterHash?: unknown } | null;
		if (typeof detail?.afterHash === 'string') hashes.push(detail.afterHash);
	}
	return hashes;
}

export async function clearAgentEvents(db: HistoryDb): Promise<void> {
	await db.execute('DELETE FROM agent_events');
}

export const sessionCalls = (db: HistoryDb, agentSession: string) =>
	db.select(
		`SELECT e.id AS event_id, e.ts, e.tool, e.run_id, e.detail_json, r.method, r.url, r.status, r.duration_ms,
			r.tests_json, r.error
		FROM agent_events e JOIN run_history r ON r.id = e.run_id
		WHERE e.agent_session = $1 AND e.kind = 'tool' ORDER BY e.ts ASC, e.id ASC`,
		[agentSession]
	);

export async function sessionCounts(db: HistoryDb, agentSession: string) {
	const rows = await db.select<{ calls: number; errors: number | null }>(
		`SELECT COUNT(*) AS calls, SUM(CASE WHEN status = 'error' THEN 1 ELSE 0 END) AS errors
		FROM agent_events WHERE agent_session = $1 AND kind = 'tool'`,
		[agentSession]
	);
	return { calls: rows[0]?.calls ?? 0, errors: rows[0]?.errors ?? 0 };
}

// ---------------------------------------------------------------- agent sessions

export interface AgentSession {
	id: string;
	client: string;
	clientVersion: string | null;
	title: string;
	goal: string | null;
	defaults: Record<string, unknown>;
	startedAt: number;
	lastActiveAt: number;
	endedAt: number | null;
	endReason: 'ended' | 'idle' | null;
	summary: string | null;
}

export async function saveSession(db: HistoryDb, s: AgentSession): Promise<void> {
	await db.execute(
		`INSERT OR REPLACE INTO agent_sessions (id, client, client_version, title, goal, defaults_json, started_at,
			last_active_at, ended_at, end_reason, summary) VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9, $10, $11)`,
		[
			s.id,
			s.client,
			s.clientVersion,
			s.title,
			s.goal,
			Object.keys(s.defaults).length > 0 ? JSON.stringify(s.defaults) : null,
			s.startedAt,
			s.lastActiveAt,
			s.endedAt,
			s.endReason,
			s.summary
		]
	);
}

function toSession(row: Record<string, unknown>): AgentSession {
	const defaults = parseJson(row.defaults_json);
	const reason = row.end_reason;
	return {
		id: row.id as string,
		client: row.client as string,
		clientVersion: (row.client_version as string | null) ?? null,
		title: row.title as string,
		goal: (row.goal as string | null) ?? null,
		defaults:
			defaults !== null && typeof defaults === 'object' && !Array.isArray(defaults)
				? (defaults as Record<string, unknown>)
				: {},
		startedAt: row.started_at as number,
		lastActiveAt: row.last_active_at as number,
		endedAt: (row.ended_at as number | null) ?? null,
		endReason: reason === 'ended' || reason === 'idle' ? reason : null,
		summary: (row.summary as string | null) ?? null
	};
}

export async function sessionById(db: HistoryDb, id: string): Promise<AgentSession | null> {
	const rows = await db.select('SELECT * FROM agent_sessions WHERE id = $1', [id]);
	return rows[0] ? toSession(rows[0]) : null;
}

export async function sessions(
	db: HistoryDb,
	client: string | null = null,
	includeEnded = true,
	limit = 500
): Promise<AgentSession[]> {
	const values: (string | number)[] = [];
	const where: string[] = [];
	if (client !== null) {
		values.push(client);
		where.push(`client = $${values.length}`);
	}
	if (!includeEnded) where.push('ended_at IS NULL');
	values.push(clampLimit(limit, 500, 500));
	const rows = await db.select(
		`SELECT * FROM agent_sessions${where.length ? ` WHERE ${where.join(' AND ')}` : ''}
		ORDER BY started_at DESC LIMIT $${values.length}`,
		values
	);
	return rows.map(toSession);
}
