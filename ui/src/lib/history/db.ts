// The project's history database: one connection per folder, opened and upgraded on first use.
import { SqlConnection, ensureDataDir, type SqlRow, type SqlValue } from '$lib/ipc';
import { AGENT_STATEMENTS, AGENT_UPGRADE_STATEMENTS, BASE_STATEMENTS, UPGRADE_STATEMENTS } from './schema';

async function openAndUpgrade(folder: string): Promise<SqlConnection> {
	const path = await ensureDataDir(folder);
	const conn = await SqlConnection.load(path);
	for (const statement of BASE_STATEMENTS) await conn.execute(statement);
	for (const statement of UPGRADE_STATEMENTS) await conn.execute(statement).catch(() => {});
	for (const statement of AGENT_STATEMENTS) await conn.execute(statement);
	for (const statement of AGENT_UPGRADE_STATEMENTS) await conn.execute(statement).catch(() => {});
	return conn;
}

export class HistoryDb {
	private folder: string | null = null;
	private opening: Promise<SqlConnection> | null = null;
	/** Agent-event inserts since the last pruning, per opening; null before the first. */
	agentInsertsSincePrune: number | null = null;

	setFolder(folder: string | null): void {
		if (folder === this.folder) return;
		const previous = this.opening;
		this.folder = folder;
		this.opening = null;
		this.agentInsertsSincePrune = null;
		// The old connection closes once its opening settles; nobody waits for it.
		previous?.then((conn) => conn.close()).catch(() => {});
	}

	/** The open connection of the current folder, or null when no folder is set. */
	async connection(): Promise<SqlConnection | null> {
		const folder = this.folder;
		if (folder === null) return null;
		if (!this.opening) {
			const opening = openAndUpgrade(folder);
			this.opening = opening;
			opening.catch(() => {
				// A failed opening is forgotten, so the next call starts again.
				if (this.opening === opening) this.opening = null;
			});
		}
		return this.opening;
	}

	/** Rows of a select, or an empty list without a database. */
	async select<T extends object = SqlRow>(query: string, values: SqlValue[] = []): Promise<T[]> {
		const conn = await this.connection();
		return conn ? conn.select<T>(query, values) : [];
	}

	/** The inserted row id of an execute, or null without a database. */
	async execute(query: string, values: SqlValue[] = []): Promise<number | null> {
		const conn = await this.connection();
		if (!conn) return null;
		return (await conn.execute(query, values)).lastInsertId;
	}
}

export const historyDb = new HistoryDb();

/** Parses a JSON column; text that isn't JSON reads as absent. */
export function parseJson(text: unknown): unknown {
	if (typeof text !== 'string') return undefined;
	try {
		return JSON.parse(text) as unknown;
	} catch {
		return undefined;
	}
}

/** "$1, $2, …" for a list bound one parameter per item, starting after `offset` parameters. */
export const placeholders = (count: number, offset = 0) =>
	Array.from({ length: count }, (_, i) => `$${i + offset + 1}`).join(', ');

export const clampLimit = (limit: number | undefined, fallback: number, max: number) =>
	Math.min(max, Math.max(1, Math.floor(limit ?? fallback)));
