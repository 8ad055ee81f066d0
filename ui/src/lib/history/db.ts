// The project's history database: one connection per folder, opened and upgraded on first use.
import { SqlConnection, ensureDataDir, type SqlRow, type SqlValue } from '$lib/ipc';
import { AGENT_STATEMENTS, AGENT_UPGRADE_STATEMENTS, BASE_STATEMENTS, UPGRADE_STATEMENTS } from './schema';

/** How the native side begins its refusal of a database that is a link or leads out of the project. */
const REFUSED = 'the history database is not opened';

const errorMessage = (error: unknown) => (error instanceof Error ? error.message : String(error));
const isReadOnly = (error: unknown) => /readonly database/i.test(errorMessage(error));

/**
 * What the History view says of a database that cannot be kept or read, by its error: a folder
 * that cannot be written, another program's lock, or a damaged or unreadable file.
 */
export function historyProblemText(error: unknown): string {
	const message = errorMessage(error);
	if (isReadOnly(error)) return 'The project folder cannot be written, so new runs are not kept here. The runs saved before still show.';
	if (/database is locked|database table is locked|busy/i.test(message))
		return `A run was not kept: another program held the history database (.morvane/morvane.db) for more than 5 seconds. (${message})`;
	return `History cannot be read or kept: ${message}. Sending works all the same.`;
}

async function openAndUpgrade(folder: string): Promise<SqlConnection> {
	const path = await ensureDataDir(folder);
	const conn = await SqlConnection.load(path);
	// A database opened to be read only keeps its tables as they are.
	for (const statement of BASE_STATEMENTS)
		await conn.execute(statement).catch((error) => {
			if (!isReadOnly(error)) throw error;
		});
	for (const statement of UPGRADE_STATEMENTS) await conn.execute(statement).catch(() => {});
	for (const statement of AGENT_STATEMENTS)
		await conn.execute(statement).catch((error) => {
			if (!isReadOnly(error)) throw error;
		});
	for (const statement of AGENT_UPGRADE_STATEMENTS) await conn.execute(statement).catch(() => {});
	return conn;
}

/** The longest a hold keeps queued writes back: overlapping calls must not keep them forever. */
export const HOLD_MS = 100;

interface QueuedWrite {
	conn: SqlConnection;
	query: string;
	values: SqlValue[];
	done: (id: number | null) => void;
	failed: (reason: unknown) => void;
}

export class HistoryDb {
	private folder: string | null = null;
	private opening: Promise<SqlConnection> | null = null;
	/** Agent-event inserts since the last pruning, per opening; null before the first. */
	agentInsertsSincePrune: number | null = null;
	#queued: QueuedWrite[] = [];
	#flushing: Promise<void> | null = null;
	#flushSoon: ReturnType<typeof setTimeout> | null = null;
	#writing = new Set<Promise<number | null>>();
	#holds = 0;
	#epoch = 0;

	/** Goes up at each change of folder, so a write meant for one folder never lands in the next. */
	get epoch(): number {
		return this.#epoch;
	}

	/** Whether a project folder is set, so that a write has somewhere to go. */
	get hasFolder(): boolean {
		return this.folder !== null;
	}

	setFolder(folder: string | null): void {
		if (folder === this.folder) return;
		this.#refused = null;
		this.#problem = null;
		this.onProblem(null);
		const previous = this.opening;
		this.folder = folder;
		this.#epoch += 1;
		this.opening = null;
		this.agentInsertsSincePrune = null;
		// The old connection closes once its opening settles and the writes queued for it are in.
		previous
			?.then(async (conn) => {
				await Promise.allSettled([...this.#writing]);
				await conn.close();
			})
			.catch(() => {});
	}

	/**
	 * An execute that need not be waited for before the caller answers: the writes queued while
	 * one batch is on its way go together in the next, in one transaction. Answers the inserted
	 * row id, or null without a database. With `epoch`, a write whose folder has since changed is
	 * not made and answers null.
	 */
	queueWrite(query: string, values: SqlValue[] = [], epoch?: number): Promise<number | null> {
		const written = this.#queue(query, values, epoch);
		this.#writing.add(written);
		const forget = () => this.#writing.delete(written);
		written.then(forget, forget);
		return written;
	}

	async #queue(query: string, values: SqlValue[], epoch: number | undefined): Promise<number | null> {
		// Checked in the same turn as the connection reads its folder.
		if (epoch !== undefined && epoch !== this.#epoch) return null;
		const conn = await this.connection();
		if (!conn) return null;
		return new Promise((done, failed) => {
			this.#queued.push({ conn, query, values, done, failed });
			if (!this.#flushing) this.#flushLater();
		});
	}

	/**
	 * Keeps the queued writes back until the returned release, or HOLD_MS at most: an agent's call
	 * holds its log rows until its reply has gone, so that they cross to the native side together
	 * and behind the reply rather than ahead of it. A read or an execute still hands them over at once.
	 */
	holdWrites(): () => void {
		this.#holds += 1;
		let held = true;
		return () => {
			if (!held) return;
			held = false;
			this.#holds -= 1;
			if (this.#holds > 0 || this.#flushSoon === null) return;
			clearTimeout(this.#flushSoon);
			this.#flushSoon = null;
			this.#flushLater();
		};
	}

	#flushLater(): void {
		this.#flushSoon ??= setTimeout(() => this.#flush(), this.#holds > 0 ? HOLD_MS : 0);
	}

	#flush(): void {
		this.#flushSoon = null;
		if (this.#flushing || this.#queued.length === 0) return;
		this.#flushing = this.#takeQueued().finally(() => {
			this.#flushing = null;
			if (this.#queued.length > 0) this.#flushLater();
		});
	}

	/** Sends the queued writes, one batch per connection, in the order they came. */
	#takeQueued(): Promise<void> {
		const taken = this.#queued;
		this.#queued = [];
		const batches: QueuedWrite[][] = [];
		for (const write of taken) {
			const last = batches[batches.length - 1];
			if (last && last[0]!.conn === write.conn) last.push(write);
			else batches.push([write]);
		}
		return Promise.all(batches.map((batch) => writeBatch(batch, (error) => this.report(error)))).then(() => {});
	}

	/** Told once per folder of the first reason its history cannot be kept or read, and told null when the folder changes. */
	onProblem: (text: string | null) => void = () => {};
	#problem: string | null = null;

	/** Keeps the first trouble of this folder's database for the History view to say. */
	report(error: unknown): void {
		if (this.#problem !== null || this.folder === null) return;
		this.#problem = historyProblemText(error);
		this.onProblem(this.#problem);
	}

	/** Told once per folder when the native side refuses its database; the folder then runs without history. */
	onRefused: (reason: string) => void = () => {};
	#refused: string | null = null;

	/** The open connection of the current folder, or null when no folder is set or its database is refused. */
	async connection(): Promise<SqlConnection | null> {
		const folder = this.folder;
		if (folder === null || folder === this.#refused) return null;
		if (!this.opening) {
			const opening = openAndUpgrade(folder);
			this.opening = opening;
			opening.catch(() => {
				// A failed opening is forgotten, so the next call starts again.
				if (this.opening === opening) this.opening = null;
			});
		}
		try {
			return await this.opening;
		} catch (error) {
			const reason = errorMessage(error);
			if (!reason.startsWith(REFUSED)) {
				if (this.folder === folder) this.report(error);
				throw error;
			}
			if (this.folder === folder && this.#refused !== folder) {
				this.#refused = folder;
				this.onRefused(reason);
			}
			return null;
		}
	}

	/** Rows of a select, or an empty list without a database; queued writes go first. */
	async select<T extends object = SqlRow>(query: string, values: SqlValue[] = []): Promise<T[]> {
		const conn = await this.connection();
		if (!conn) return [];
		this.#sendQueued();
		return conn.select<T>(query, values).catch((error) => {
			this.report(error);
			throw error;
		});
	}

	/** The inserted row id of an execute, or null without a database; queued writes go first. */
	async execute(query: string, values: SqlValue[] = []): Promise<number | null> {
		const conn = await this.connection();
		if (!conn) return null;
		this.#sendQueued();
		try {
			return (await conn.execute(query, values)).lastInsertId;
		} catch (error) {
			this.report(error);
			throw error;
		}
	}

	/** Hands the queued writes to the database now: the one queue there keeps them ahead of what follows. */
	#sendQueued(): void {
		if (this.#queued.length > 0) void this.#takeQueued();
	}
}

async function writeBatch(batch: QueuedWrite[], report: (error: unknown) => void): Promise<void> {
	const conn = batch[0]!.conn;
	try {
		const done = await conn.batch(batch.map(({ query, values }) => ({ query, values })));
		batch.forEach((write, i) => write.done(done[i]?.lastInsertId ?? null));
		return;
	} catch {
		// One failing statement takes the batch back: each then goes alone, so only it fails.
	}
	for (const write of batch) {
		await conn.execute(write.query, write.values).then(
			(r) => write.done(r.lastInsertId),
			(reason) => {
				report(reason);
				write.failed(reason);
			}
		);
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
