// Spec cache, versions, baselines, review state and change log of the history database.
import { diffSchemas } from '$lib/ipc';
import { parseJson, type HistoryDb } from './db';

// ---------------------------------------------------------------- spec cache

export async function cacheDocument(db: HistoryDb, providerId: string, url: string, document: unknown): Promise<void> {
	await db.execute(
		`INSERT INTO spec_cache (provider_id, url, fetched_at, document) VALUES ($1, $2, $3, $4)
		ON CONFLICT(provider_id) DO UPDATE SET url = excluded.url, fetched_at = excluded.fetched_at,
		document = excluded.document`,
		[providerId, url, Date.now(), JSON.stringify(document)]
	);
}

/** The cached document, only when it was fetched from the same URL. */
export async function cachedDocument(
	db: HistoryDb,
	providerId: string,
	url: string
): Promise<{ document: unknown; fetchedAt: number } | null> {
	const rows = await db.select<{ url: string; fetched_at: number; document: string }>(
		'SELECT url, fetched_at, document FROM spec_cache WHERE provider_id = $1',
		[providerId]
	);
	const row = rows[0];
	if (!row || row.url !== url) return null;
	const document = parseJson(row.document);
	return document === undefined ? null : { document, fetchedAt: row.fetched_at };
}

export async function forgetDocument(db: HistoryDb, providerId: string): Promise<void> {
	await db.execute('DELETE FROM spec_cache WHERE provider_id = $1', [providerId]);
}

// ---------------------------------------------------------------- versions

export interface SpecVersion {
	version: number;
	capturedAt: number;
	endpoints: unknown[];
}

type VersionRow = { version: number; captured_at: number; endpoints: string };

const toVersion = (row: VersionRow): SpecVersion => {
	const endpoints = parseJson(row.endpoints);
	return { version: row.version, capturedAt: row.captured_at, endpoints: Array.isArray(endpoints) ? endpoints : [] };
};

export async function versions(db: HistoryDb, providerId: string): Promise<SpecVersion[]> {
	const rows = await db.select<VersionRow>(
		'SELECT version, captured_at, endpoints FROM spec_version WHERE provider_id = $1 ORDER BY version DESC',
		[providerId]
	);
	return rows.map(toVersion);
}

export async function latestVersion(db: HistoryDb, providerId: string): Promise<SpecVersion | null> {
	const rows = await db.select<VersionRow>(
		'SELECT version, captured_at, endpoints FROM spec_version WHERE provider_id = $1 ORDER BY version DESC LIMIT 1',
		[providerId]
	);
	return rows[0] ? toVersion(rows[0]) : null;
}

/** Stores a version and keeps the provider's newest fifty. */
export async function addVersion(db: HistoryDb, providerId: string, version: number, endpoints: unknown[]) {
	await db.execute(
		'INSERT INTO spec_version (provider_id, version, captured_at, endpoints) VALUES ($1, $2, $3, $4)',
		[providerId, version, Date.now(), JSON.stringify(endpoints)]
	);
	await db.execute(
		`DELETE FROM spec_version WHERE provider_id = $1
		AND version <= (SELECT MAX(version) FROM spec_version WHERE provider_id = $1) - 50`,
		[providerId]
	);
}

export async function forgetVersions(db: HistoryDb, providerId: string): Promise<void> {
	await db.execute('DELETE FROM spec_version WHERE provider_id = $1', [providerId]);
}

// ---------------------------------------------------------------- change log

export interface SpecChange {
	endpointId: string;
	kind: string;
	method?: string | null;
	path?: string | null;
	title?: string | null;
	summary?: string;
	details?: unknown;
	fromSignature?: string | null;
	toSignature?: string | null;
	rule?: string | null;
}

export interface LoggedChange extends SpecChange {
	id: number;
	providerId: string;
	detectedAt: number;
}

const NINETY_DAYS = 7_776_000_000;

function toChange(row: Record<string, unknown>): LoggedChange {
	const detail = parseJson(row.detail);
	const isObject = detail !== null && typeof detail === 'object' && !Array.isArray(detail);
	const d = (isObject ? detail : {}) as { summary?: string; details?: unknown };
	return {
		id: row.id as number,
		providerId: row.provider_id as string,
		detectedAt: row.detected_at as number,
		endpointId: row.endpoint_id as string,
		kind: row.kind as string,
		method: row.method as string | null,
		path: row.path as string | null,
		title: row.title as string | null,
		summary: isObject ? d.summary : (row.detail as string),
		details: isObject ? d.details : undefined,
		fromSignature: row.from_signature as string | null,
		toSignature: row.to_signature as string | null,
		rule: row.rule as string | null
	};
}

export async function appendLog(db: HistoryDb, providerId: string, detectedAt: number, changes: SpecChange[]) {
	if (changes.length === 0) return;
	for (const c of changes) {
		await db.execute(
			`INSERT INTO spec_change_log (provider_id, detected_at, endpoint_id, kind, method, path, title, detail,
				from_signature, to_signature, rule) VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9, $10, $11)`,
			[
				providerId,
				detectedAt,
				c.endpointId,
				c.kind,
				c.method ?? null,
				c.path ?? null,
				c.title ?? null,
				JSON.stringify({ summary: c.summary, details: c.details }),
				c.fromSignature ?? null,
				c.toSignature ?? null,
				c.rule ?? null
			]
		);
	}
	await db.execute(
		`DELETE FROM spec_change_log WHERE provider_id = $1 AND (detected_at < $2 OR id NOT IN (
			SELECT id FROM spec_change_log WHERE provider_id = $1 ORDER BY detected_at DESC, id DESC LIMIT 5000))`,
		[providerId, Date.now() - NINETY_DAYS]
	);
}

export async function changesBetween(db: HistoryDb, providerId: string | null, from: number, to: number) {
	const rows =
		providerId === null
			? await db.select(
					'SELECT * FROM spec_change_log WHERE detected_at BETWEEN $1 AND $2 ORDER BY detected_at ASC, id ASC',
					[from, to]
				)
			: await db.select(
					`SELECT * FROM spec_change_log WHERE provider_id = $1 AND detected_at BETWEEN $2 AND $3
					ORDER BY detected_at ASC, id ASC`,
					[providerId, from, to]
				);
	return rows.map(toChange);
}

export async function latestChanges(db: HistoryDb, providerId: string, limit: number) {
	const rows = await db.select(
		'SELECT * FROM spec_change_log WHERE provider_id = $1 ORDER BY detected_at DESC, id DESC LIMIT $2',
		[providerId, limit]
	);
	return rows.map(toChange);
}

export async function forgetChanges(db: HistoryDb, providerId: string): Promise<void> {
	await db.execute('DELETE FROM spec_change_log WHERE provider_id = $1', [providerId]);
}

// ---------------------------------------------------------------- the spec-watch adapter

export interface ReviewState {
	lastReviewedAt: number | null;
	lastPoll: unknown;
	lastPollSchema: unknown;
	lastPollAt: number | null;
}

const hasOperations = (v: unknown) =>
	v !== null && typeof v === 'object' && Array.isArray((v as { operations?: unknown }).operations);

async function upsertBaseline(db: HistoryDb, table: 'spec_baseline' | 'schema_baseline', column: string, id: string, v: unknown) {
	await db.execute(
		`INSERT INTO ${table} (provider_id, ${column}, seen_at) VALUES ($1, $2, $3)
		ON CONFLICT(provider_id) DO UPDATE SET ${column} = excluded.${column}, seen_at = excluded.seen_at`,
		[id, JSON.stringify(v), Date.now()]
	);
}

/** What the spec-change watcher persists, bound to one database. */
export function specWatchAdapter(db: HistoryDb) {
	return {
		async loadAck(providerId: string): Promise<unknown> {
			const rows = await db.select<{ signatures: string }>(
				'SELECT signatures FROM spec_baseline WHERE provider_id = $1',
				[providerId]
			);
			return parseJson(rows[0]?.signatures);
		},
		saveAck: (providerId: string, signatures: unknown) =>
			upsertBaseline(db, 'spec_baseline', 'signatures', providerId, signatures),
		async loadAckSchema(providerId: string): Promise<unknown> {
			const rows = await db.select<{ schema: string }>('SELECT schema FROM schema_baseline WHERE provider_id = $1', [
				providerId
			]);
			const schema = parseJson(rows[0]?.schema);
			return hasOperations(schema) ? schema : undefined;
		},
		saveAckSchema: (providerId: string, schema: unknown) =>
			upsertBaseline(db, 'schema_baseline', 'schema', providerId, schema),
		async loadReview(providerId: string): Promise<ReviewState | null> {
			const rows = await db.select<Record<string, unknown>>(
				'SELECT last_reviewed_at, last_poll, last_poll_schema, last_poll_at FROM spec_review_state WHERE provider_id = $1',
				[providerId]
			);
			const row = rows[0];
			if (!row) return null;
			const schema = parseJson(row.last_poll_schema);
			return {
				lastReviewedAt: (row.last_reviewed_at as number | null) ?? null,
				lastPoll: parseJson(row.last_poll),
				lastPollSchema: hasOperations(schema) ? schema : undefined,
				lastPollAt: (row.last_poll_at as number | null) ?? null
			};
		},
		async saveReview(providerId: string, review: ReviewState): Promise<void> {
			await db.execute(
				`INSERT INTO spec_review_state (provider_id, last_reviewed_at, last_poll, last_poll_schema, last_poll_at)
				VALUES ($1, $2, $3, $4, $5) ON CONFLICT(provider_id) DO UPDATE SET
				last_reviewed_at = excluded.last_reviewed_at, last_poll = excluded.last_poll,
				last_poll_schema = excluded.last_poll_schema, last_poll_at = excluded.last_poll_at`,
				[
					providerId,
					review.lastReviewedAt,
					review.lastPoll == null ? null : JSON.stringify(review.lastPoll),
					review.lastPollSchema == null ? null : JSON.stringify(review.lastPollSchema),
					review.lastPollAt
				]
			);
		},
		appendLog: (providerId: string, detectedAt: number, changes: SpecChange[]) =>
			appendLog(db, providerId, detectedAt, changes),
		async purge(providerId: string): Promise<void> {
			for (const table of ['spec_baseline', 'schema_baseline', 'spec_review_state', 'spec_change_log']) {
				await db.execute(`DELETE FROM ${table} WHERE provider_id = $1`, [providerId]).catch(() => {});
			}
		},
		diffSchemas
	};
}
