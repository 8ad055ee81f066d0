// Document sync of the open project folder: one queue of sync commands, the delayed push after
// saves, the periodic and focus cycles, and the conflicts push and pull report.
export interface ConflictItem {
	operation: string;
	kind: string;
	name: string;
	serverVersion: number;
}

/** A document a push did not send or a pull did not write, with why. */
export interface SkippedDocument {
	kind: string;
	name: string;
	reason: string;
}

export interface PushResult {
	uploaded: string[];
	unchanged: string[];
	deleted: string[];
	conflicts: ConflictItem[];
	skipped?: SkippedDocument[];
}

export interface PullResult {
	downloaded: string[];
	unchanged: string[];
	removed: string[];
	conflicts: ConflictItem[];
	skipped?: SkippedDocument[];
	notice?: string;
}

/** A skipped document as the Cloud view lists it, with the step that skipped it. */
export interface SkippedRow extends SkippedDocument {
	step: 'push' | 'pull';
}

export interface PullDocResult {
	action: 'downloaded' | 'removed';
	version?: number;
}

export type SyncStatus = 'idle' | 'syncing' | 'synced' | 'offline';

export const PUSH_DELAY_MS = 3000;
export const CYCLE_MS = 60000;
export const NO_PROJECT = 'no open project';

export interface SyncCommands {
	push: (dir: string) => Promise<PushResult>;
	pull: (dir: string) => Promise<PullResult>;
	pullDocument: (dir: string, kind: string, name: string) => Promise<PullDocResult>;
	overwriteDocument: (dir: string, kind: string, name: string) => Promise<unknown>;
	deleteRemoteDocument: (dir: string, kind: string, name: string) => Promise<unknown>;
	getBinding: (dir: string) => Promise<unknown>;
}

export interface SyncDeps extends SyncCommands {
	folder: () => string | null;
	connected: () => boolean;
	autoSync: () => boolean;
	/** Reloads the page's document stores for the folder (it decides whether it may). */
	reload: (dir: string) => Promise<void>;
	notifyConflict: (title: string, body: string) => void;
	onDocumentsChanged: (listener: () => void) => void;
	onFocus: (listener: () => void) => void;
	/** Runs `run` now and again whenever what `read` reads changes. */
	watch: (read: () => unknown, run: () => void) => void;
	warn: (text: string, error: unknown) => void;
	now: () => number;
}

const conflictKey = (c: Pick<ConflictItem, 'kind' | 'name'>) => `${c.kind}/${c.name}`;

// The Cloud view keys its rows by kind and name, and a repeated key throws there: one reply may
// name a document twice (a listing that repeats it, two files with one stem).
function firstOfEachDocument<T extends Pick<ConflictItem, 'kind' | 'name'>>(items: readonly T[]): T[] {
	const seen = new Set<string>();
	return items.filter((item) => {
		const key = conflictKey(item);
		if (seen.has(key)) return false;
		seen.add(key);
		return true;
	});
}
const errorText = (error: unknown) => (error instanceof Error ? error.message : String(error));
export const isOffline = (error: unknown) => errorText(error).includes('request failed');

/** The body of the notification for fresh conflicts. */
export function conflictBody(fresh: ConflictItem[]): string {
	const lead = fresh.length === 1 ? `"${fresh[0]!.name}" was` : `${fresh.length} documents were`;
	return `${lead} changed both here and in the cloud. Open Morvane to choose which to keep.`;
}

const emptyPush = (): PushResult => ({ uploaded: [], unchanged: [], deleted: [], conflicts: [] });
const emptyPull = (): PullResult => ({ downloaded: [], unchanged: [], removed: [], conflicts: [] });

export class SyncStore {
	status = $state<SyncStatus>('idle');
	conflicts = $state<ConflictItem[]>([]);
	/** What the last push and the last pull left out, each replacing its own. */
	skipped = $state<SkippedRow[]>([]);
	/** The last pull's notice, if it had one. */
	notice = $state<string | null>(null);
	lastSyncAt = $state<number | null>(null);
	bound = $state(false);
	#queue: Promise<unknown> = Promise.resolve();
	#pushTimer: ReturnType<typeof setTimeout> | null = null;
	#pendingPush = false;
	#lastFolder: string | null = null;
	#started = false;

	constructor(private readonly deps: SyncDeps) {}

	get autoSyncOn(): boolean {
		return this.deps.autoSync() && this.deps.connected() && this.deps.folder() !== null && this.bound;
	}

	init(): void {
		if (this.#started) return;
		this.#started = true;
		this.deps.onDocumentsChanged(() => this.#documentsChanged());
		this.deps.onFocus(() => void this.syncNow());
		setInterval(() => {
			if (this.status !== 'offline') void this.syncNow();
		}, CYCLE_MS);
		this.deps.watch(
			() => [this.deps.folder(), this.deps.connected()],
			() => this.#folderOrConnectionChanged()
		);
	}

	#folderOrConnectionChanged(): void {
		const folder = this.deps.folder();
		if (folder !== this.#lastFolder) {
			this.conflicts = [];
			this.skipped = [];
			this.notice = null;
			this.status = 'idle';
		}
		if (folder !== null && this.deps.connected()) {
			void this.refreshBinding().then(() => this.syncNow());
		} else {
			this.bound = false;
			this.#lastFolder = folder;
		}
	}

	async refreshBinding(): Promise<void> {
		const folder = this.deps.folder();
		this.#lastFolder = folder;
		if (folder === null || !this.deps.connected()) {
			this.bound = false;
			return;
		}
		try {
			this.bound = (await this.deps.getBinding(folder)) != null;
		} catch {
			this.bound = false;
		}
	}

	#enqueue<T>(operation: () => Promise<T>): Promise<T> {
		const run = this.#queue.then(operation, operation);
		this.#queue = run.catch(() => {});
		return run;
	}

	#folderOrFail(): string {
		const folder = this.deps.folder();
		if (folder === null) throw new Error(NO_PROJECT);
		return folder;
	}

	#failed(error: unknown): void {
		this.status = isOffline(error) ? 'offline' : 'idle';
	}

	async #pushStep(reachCaller: boolean): Promise<PushResult> {
		const folder = this.#folderOrFail();
		this.#pendingPush = false;
		this.#cancelPushTimer();
		this.status = 'syncing';
		try {
			const result = await this.deps.push(folder);
			this.#merge(result.conflicts ?? [], ['push', 'delete']);
			this.#skippedBy('push', result.skipped);
			this.#succeeded();
			return result;
		} catch (error) {
			this.#failed(error);
			if (reachCaller) throw error;
			this.deps.warn('auto-sync push failed:', error);
			return emptyPush();
		}
	}

	async #pullStep(reachCaller: boolean): Promise<PullResult> {
		const folder = this.#folderOrFail();
		this.status = 'syncing';
		let result: PullResult;
		try {
			result = await this.deps.pull(folder);
		} catch (error) {
			this.#failed(error);
			if (reachCaller) throw error;
			this.deps.warn('auto-sync pull failed:', error);
			return emptyPull();
		}
		this.#merge(result.conflicts ?? [], ['pull', 'remote-delete']);
		this.#skippedBy('pull', result.skipped);
		this.notice = typeof result.notice === 'string' ? result.notice : null;
		this.#succeeded();
		if ((result.downloaded?.length ?? 0) > 0 || (result.removed?.length ?? 0) > 0) await this.deps.reload(folder).catch(() => {});
		return result;
	}

	#succeeded(): void {
		this.status = 'synced';
		this.lastSyncAt = this.deps.now();
	}

	#merge(all: ConflictItem[], group: string[]): void {
		const reported = firstOfEachDocument(all);
		const reportedKeys = new Set(reported.map(conflictKey));
		const earlierKeys = new Set(this.conflicts.map(conflictKey));
		const kept = this.conflicts.filter((c) => !group.includes(c.operation) && !reportedKeys.has(conflictKey(c)));
		this.conflicts = [...kept, ...reported];
		const fresh = reported.filter((c) => !earlierKeys.has(conflictKey(c)));
		if (fresh.length > 0) this.deps.notifyConflict('Cloud sync conflict', conflictBody(fresh));
	}

	#skippedBy(step: 'push' | 'pull', reported: SkippedDocument[] | undefined): void {
		const rows: SkippedRow[] = firstOfEachDocument(Array.isArray(reported) ? reported : []).map((d) => ({
			kind: d.kind,
			name: d.name,
			reason: d.reason,
			step
		}));
		this.skipped = [...this.skipped.filter((r) => r.step !== step), ...rows];
	}

	#cancelPushTimer(): void {
		if (this.#pushTimer !== null) clearTimeout(this.#pushTimer);
		this.#pushTimer = null;
	}

	#documentsChanged(): void {
		if (!this.autoSyncOn) return;
		this.#pendingPush = true;
		this.#cancelPushTimer();
		this.#pushTimer = setTimeout(() => {
			this.#pushTimer = null;
			if (this.#pendingPush) void this.#enqueue(() => this.#pushStep(false)).catch(() => {});
		}, PUSH_DELAY_MS);
	}

	async syncNow(): Promise<void> {
		if (!this.autoSyncOn) return;
		await this.#enqueue(async () => {
			await this.#pushStep(false).catch(() => {});
			await this.#pullStep(false).catch(() => {});
		});
	}

	push(): Promise<PushResult> {
		return this.#enqueue(() => this.#pushStep(true));
	}

	pull(): Promise<PullResult> {
		return this.#enqueue(async () => {
			if (this.#pendingPush) await this.#pushStep(true).catch(() => {});
			return this.#pullStep(true);
		});
	}

	#drop(kind: string, name: string): void {
		this.conflicts = this.conflicts.filter((c) => c.kind !== kind || c.name !== name);
	}

	async takeRemote(kind: string, name: string): Promise<PullDocResult> {
		const folder = this.#folderOrFail();
		const result = await this.#enqueue(() => this.deps.pullDocument(folder, kind, name));
		this.#drop(kind, name);
		await this.deps.reload(folder).catch(() => {});
		return result;
	}

	async keepLocal(kind: string, name: string): Promise<void> {
		const folder = this.#folderOrFail();
		await this.#enqueue(() => this.deps.overwriteDocument(folder, kind, name));
		this.#drop(kind, name);
	}

	async deleteRemote(kind: string, name: string): Promise<void> {
		const folder = this.#folderOrFail();
		await this.#enqueue(() => this.deps.deleteRemoteDocument(folder, kind, name));
		this.#drop(kind, name);
	}
}

export interface SyncIndicator {
	icon: 'conflict' | 'syncing' | 'offline' | 'synced' | 'idle';
	text: string;
}

/** What the status bar's sync button shows: conflicts first, then the status. */
export function syncIndicator(status: SyncStatus, conflicts: number): SyncIndicator {
	if (conflicts > 0) return { icon: 'conflict', text: `${conflicts} ${conflicts === 1 ? 'conflict' : 'conflicts'}` };
	if (status === 'syncing') return { icon: 'syncing', text: 'syncing…' };
	if (status === 'offline') return { icon: 'offline', text: 'offline' };
	if (status === 'synced') return { icon: 'synced', text: 'synced' };
	return { icon: 'idle', text: 'sync' };
}
