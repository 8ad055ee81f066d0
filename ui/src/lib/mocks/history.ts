// The run history rows that seed a mock: recorded response bodies of successful sends.
import type { HistoryDb } from '$lib/history/db';
import { openFindings } from '$lib/history/agent';
import { underEndpoint, type SeedRun } from './seed';

const SEED_COLUMNS = 'id, ts, url, status, body_snippet, tests_json';

/**
 * The three latest runs recorded as the endpoint (its request URL), then the latest hundred of its
 * method sent to its path under one of the provider's bases.
 */
export async function seedRuns(db: HistoryDb, method: string, url: string, template: string, bases: string[]): Promise<SeedRun[]> {
	const exact = await db.select<SeedRun>(
		`SELECT ${SEED_COLUMNS} FROM run_history WHERE method = $1 AND url = $2 ORDER BY ts DESC, id DESC LIMIT 3`,
		[method, url]
	);
	const ofMethod = await db.select<SeedRun>(
		`SELECT ${SEED_COLUMNS} FROM run_history WHERE method = $1 ORDER BY ts DESC, id DESC LIMIT 100`,
		[method]
	);
	const seen = new Set(exact.map((r) => r.id));
	return [...exact, ...ofMethod.filter((r) => !seen.has(r.id) && underEndpoint(r.url, template, bases))];
}

/** "GET /pets/{id}" for every endpoint of the provider with an open drift finding. */
export async function driftingEndpoints(db: HistoryDb, providerId: string): Promise<Set<string>> {
	const rows = await openFindings(db);
	return new Set(
		(rows as { provider_id?: string; method?: string; path?: string }[])
			.filter((r) => r.provider_id === providerId)
			.map((r) => `${String(r.method).toUpperCase()} ${r.path}`)
	);
}
