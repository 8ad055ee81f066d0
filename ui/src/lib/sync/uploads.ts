// Background uploads of run history, chain runs and drift findings to the linked cloud workspace.
// Only metadata is mapped: bodies, test results and script logs never leave the machine.
import type { SqlRow } from '$lib/ipc/plugins';
import type { UploadDb } from '$lib/history/runs';

export const BASE_INTERVAL_MS = 5000;
export const MAX_BACKOFF_MS = 300000;
export const BATCH_SIZE = 200;

export interface UploadQueue {
	next(db: UploadDb, limit: number, skip: readonly number[]): Promise<SqlRow[]>;
	markUploaded(db: UploadDb, ids: number[]): Promise<void>;
}

/** One table's uploads: its queue, how a row becomes a record, and the command that sends them. */
export interface UploadKind {
	warning: string;
	queue: UploadQueue;
	/** Throws for a row that cannot be mapped. */
	map(row: SqlRow): Record<string, unknown>;
	send(remoteWorkspaceId: string, records: Record<string, unknown>[]): Promise<unknown>;
}

export interface UploaderDeps {
	enabled: () => boolean;
	connected: () => boolean;
	folder: () => string | null;
	/** The open project's history database, or null without one. */
	database: () => Promise<UploadDb | null>;
	getBinding: (dir: string) => Promise<{ remoteWorkspaceId: string } | null>;
	watch: (read: () => unknown, run: () => void) => void;
	warn: (text: string, detail: unknown) => void;
}

export function isoTime(ts: unknown): string {
	if (typeof ts !== 'number') throw new Error(`not a time: ${String(ts)}`);
	return new Date(ts).toISOString();
}

/** The host and any port other than the scheme's default; empty for a URL that does not parse. */
export function hostOf(url: unknown): string {
	try {
		return new URL(String(url)).host;
	} catch {
		return '';
	}
}

const orText = (value: unknown, fallback: string) => (typeof value === 'string' && value !== '' ? value : fallback);
const present = (value: unknown) => value !== null && value !== undefined;

/** A stored JSON text; one that does not parse makes the row unmappable. */
function storedJson(column: string, text: unknown): unknown {
	try {
		return JSON.parse(String(text));
	} catch (error) {
		throw new Error(`${column} is not JSON: ${error instanceof Error ? error.message : String(error)}`);
	}
}

/** A record with the optional keys left out when their column is null. */
function record(fields: [string, unknown, 'optional'?][]): Record<string, unknown> {
	const out: Record<string, unknown> = {};
	for (const [key, value, optional] of fields) if (!optional || present(value)) out[key] = value;
	return out;
}

export function mapRun(row: SqlRow): Record<string, unknown> {
	const detail = row.source_detail;
	return record([
		['requestName', row.name],
		['method', row.method],
		['protocol', orText(row.protocol, 'http')],
		['host', hostOf(row.url)],
		['url', row.url],
		['status', row.status === 0 ? null : row.status],
		['durationMs', row.duration_ms],
		['source', orText(row.source, 'unknown')],
		['sourceDetail', present(detail) && detail !== '' ? storedJson('source_detail', detail) : undefined, 'optional'],
		['error', row.error, 'optional'],
		['requestBytes', row.request_bytes, 'optional'],
		['responseBytes', row.response_bytes, 'optional'],
		['occurredAt', isoTime(row.ts)]
	]);
}

export function mapChainRun(row: SqlRow): Record<string, unknown> {
	return record([
		['chainName', row.chain_name],
		['success', row.success === 1],
		['durationMs', row.duration_ms],
		['error', row.error, 'optional'],
		['nodes', storedJson('nodes', row.nodes)],
		['occurredAt', isoTime(row.ts)]
	]);
}

export function mapDrift(row: SqlRow): Record<string, unknown> {
	return record([
		['providerName', row.provider_name],
		['method', row.method],
		['path', row.path],
		['status', row.status],
		['kind', row.kind],
		['fieldPath', row.field_path, 'optional'],
		['expected', row.expected, 'optional'],
		['actual', row.actual, 'optional'],
		['occurredAt', isoTime(row.ts)]
	]);
}

export class Uploader {
	#started = false;
	#timer: ReturnType<typeof setTimeout> | null = null;
	#delay = BASE_INTERVAL_MS;
	#lastFolder: string | null = null;
	#boundId: string | null = null;
	/**
	 * Rows that cannot be mapped, by project folder: they are reported once and left out of later
	 * batches, so they never hold up the rows behind them. The flag column keeps 0 and 1 only.
	 */
	#skipped = new Map<string, Set<number>>();

	constructor(
		private readonly kind: UploadKind,
		private readonly deps: UploaderDeps
	) {}

	init(): void {
		if (this.#started) return;
		this.#started = true;
		this.deps.watch(
			() => [this.deps.folder(), this.deps.connected()],
			() => this.#folderOrConnectionChanged()
		);
		this.#schedule(this.#delay);
	}

	#folderOrConnectionChanged(): void {
		const folder = this.deps.folder();
		if (folder !== this.#lastFolder) {
			this.#lastFolder = folder;
			this.#boundId = null;
		}
		if (folder === null || !this.deps.connected() || this.#boundId !== null) return;
		this.deps
			.getBinding(folder)
			.then((binding) => {
				if (this.#lastFolder === folder) this.#boundId = binding?.remoteWorkspaceId ?? null;
			})
			.catch(() => {});
	}

	#schedule(wait: number): void {
		if (this.#timer !== null) clearTimeout(this.#timer);
		this.#timer = setTimeout(() => {
			this.#timer = null;
			void this.#tick();
		}, wait);
	}

	async #tick(): Promise<void> {
		const folder = this.deps.folder();
		const workspaceId = this.#boundId;
		if (!this.deps.enabled() || !this.deps.connected() || folder === null || workspaceId === null) {
			this.#schedule(BASE_INTERVAL_MS);
			return;
		}
		try {
			const n = await this.#batch(folder, workspaceId);
			this.#delay = BASE_INTERVAL_MS;
			this.#schedule(n >= BATCH_SIZE ? 0 : BASE_INTERVAL_MS);
		} catch (error) {
			this.deps.warn(this.kind.warning, error);
			this.#delay = Math.min(this.#delay * 2, MAX_BACKOFF_MS);
			this.#schedule(this.#delay);
		}
	}

	async #batch(folder: string, workspaceId: string): Promise<number> {
		const db = await this.deps.database();
		if (db === null) return 0;
		let skipped = this.#skipped.get(folder);
		if (!skipped) this.#skipped.set(folder, (skipped = new Set()));
		const rows = await this.kind.queue.next(db, BATCH_SIZE, [...skipped]);
		if (rows.length === 0) return 0;
		const ids: number[] = [];
		const records: Record<string, unknown>[] = [];
		for (const row of rows) {
			const id = Number(row.id);
			try {
				records.push(this.kind.map(row));
				ids.push(id);
			} catch (error) {
				skipped.add(id);
				this.deps.warn(this.kind.warning, `row ${id} skipped: ${error instanceof Error ? error.message : String(error)}`);
			}
		}
		// Another project's rows must not go to this workspace: they wait for a batch of their own.
		if (this.deps.folder() !== folder || this.#boundId !== workspaceId) return 0;
		if (records.length > 0) {
			await this.kind.send(workspaceId, records);
			await this.kind.queue.markUploaded(db, ids);
		}
		return rows.length;
	}
}
