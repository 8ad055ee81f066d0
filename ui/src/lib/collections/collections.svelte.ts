// The collections workspace: the folder's collection files and their requests, loaded on demand,
// and saving a request into one of them.
import { deleteCollection, listCollections, readCollection, readCollectionStamped, writeCollection } from '$lib/ipc';
import { changedSinceRead } from '$lib/sync/stamps';
import { errorText } from '$lib/app/toast';
import { documentsChanged } from '$lib/sync/documents';
import type { Request } from '$lib/tabs/request';
import type { RequestSource } from '$lib/tabs/tabs.svelte';
import type { OpenCollection } from '$lib/env/environments.svelte';
import { comparable, placeOf } from './requestPlace';

export interface CollectionEntry {
	path: string;
	name: string;
}

/** A collection file of the folder that does not load, named by its file name. */
export interface UnreadableEntry extends CollectionEntry {
	error: string;
}

/** The collection file format this build writes; the native side refuses a file without one. */
export const COLLECTION_FORMAT_VERSION = 2;

export interface CollectionEnvironment {
	name: string;
	/** Left out of the file when empty; every loaded environment has one. */
	variables?: Record<string, string>;
}

export interface Collection {
	formatVersion?: number;
	name: string;
	requests?: Request[];
	environments?: CollectionEnvironment[];
	[other: string]: unknown;
}

/** A save refused because the request changed in its file since the tab took its copy. */
export class RequestChangedOnDisk extends Error {
	constructor(
		readonly request: string,
		/** The file's copy of the request now. */
		readonly onDisk: Request
	) {
		super(`"${request}" changed in its file since this tab opened it (a pull or another editor)`);
	}
}

/** A save refused because the file no longer holds the tab's request: saving would add it anew. */
export class RequestGoneFromFile extends Error {
	constructor(
		readonly request: string,
		readonly path: string
	) {
		super(`"${request}" is no longer in ${path.split('/').pop() ?? path} (a pull or another editor removed or renamed it)`);
	}
}

export class CollectionsStore {
	dir = $state<string | null>(null);
	collections = $state<CollectionEntry[]>([]);
	/** The folder's collection files that do not load, with the reason each gives. */
	unreadable = $state<UnreadableEntry[]>([]);
	/** The last failure of listing the workspace, or null. */
	error = $state<string | null>(null);
	loaded = $state<Record<string, Collection>>({});
	loadErrors = $state<Record<string, string>>({});
	openPath = $state<string | null>(null);
	/** Collections whose environments were changed here and not written yet. */
	changed = $state<Record<string, true>>({});
	/** Called with each collection just before it is written; must not hold up the write. */
	/** `importedFrom` is the index of the first request an import added, on that import's one write. */
	beforeWrite: (collection: Collection, path: string, importedFrom?: number) => void = () => {};
	/** Told of the open collection whenever another one opens, or none is open. */
	onOpen: (collection: OpenCollection | null) => void = () => {};
	/** Told of a collection's requests each time they are read from disk anew (not after this page's own writes). */
	onReread: (path: string, requests: Request[]) => void = () => {};
	/** Collection files that open tabs hold, read again with the loaded ones though not loaded themselves. */
	heldOpen: () => string[] = () => [];
	#loading = new Map<string, Promise<void>>();

	/** Whether the open collection has changes that are not written yet. */
	get dirty(): boolean {
		return this.openPath !== null && this.changed[this.openPath] === true;
	}

	/**
	 * Opens the folder's collections; the folder already open is read again instead, keeping what
	 * is expanded and the environment edits not written yet.
	 */
	async openWorkspace(folder: string): Promise<void> {
		if (folder === this.dir) return this.reread();
		this.dir = folder;
		this.loaded = {};
		this.loadErrors = {};
		this.changed = {};
		this.#loading.clear();
		this.setOpen(null);
		await this.refresh();
	}

	/**
	 * Lists the folder again and reads again each collection already loaded, so changes made on
	 * disk (by hand, a pull, another window) show. A collection with environment edits not
	 * written yet keeps what is loaded.
	 */
	async reread(): Promise<void> {
		const dir = this.dir;
		if (dir === null) return;
		await this.refresh();
		if (this.dir !== dir) return;
		const listed = new Set(this.collections.map((c) => c.path));
		const paths = new Set([...Object.keys(this.loaded), ...this.heldOpen().filter((p) => listed.has(p))]);
		await Promise.all(
			[...paths].map(async (path) => {
				if (this.changed[path]) return;
				if (!listed.has(path)) {
					delete this.loaded[path];
					this.onReread(path, []);
					return;
				}
				try {
					const fresh = withEnvironmentMaps(await readCollection<Collection>(path));
					if (this.dir !== dir || this.changed[path]) return;
					if (JSON.stringify(fresh) === JSON.stringify($state.snapshot(this.loaded[path]))) return;
					this.loaded[path] = fresh;
					delete this.loadErrors[path];
					this.onReread(path, fresh.requests ?? []);
				} catch (error) {
					if (this.dir === dir) this.loadErrors[path] = errorText(error);
				}
			})
		);
	}

	/** Looks at the open folder again every `everyMs`, for changes made outside this page. */
	watch(everyMs = 3000): () => void {
		const timer = setInterval(() => {
			if (typeof document === 'undefined' || document.visibilityState !== 'hidden') void this.reread();
		}, everyMs);
		return () => clearInterval(timer);
	}

	clear(): void {
		this.dir = null;
		this.collections = [];
		this.unreadable = [];
		this.error = null;
		this.loaded = {};
		this.loadErrors = {};
		this.changed = {};
		this.setOpen(null);
	}

	async refresh(): Promise<void> {
		const dir = this.dir;
		if (dir === null) return;
		try {
			const answer = await listCollections<(CollectionEntry & { error?: string })[]>(dir, true);
			if (this.dir !== dir) return;
			const rows = Array.isArray(answer) ? answer : [];
			this.collections = rows.filter((r) => typeof r.error !== 'string').map(({ path, name }) => ({ path, name }));
			this.unreadable = rows.filter((r): r is UnreadableEntry => typeof r.error === 'string');
			this.error = null;
		} catch (error) {
			if (this.dir !== dir) return;
			this.collections = [];
			this.unreadable = [];
			this.error = errorText(error);
		}
	}

	requestsOf(path: string): Request[] {
		return this.loaded[path]?.requests ?? [];
	}

	/**
	 * Reads a collection file the first time it is asked for. Only a load the user asked for
	 * makes it the open collection; loading for an index (`open: false`) leaves that alone.
	 */
	async loadFolder(path: string, { open = true }: { open?: boolean } = {}): Promise<void> {
		if (!this.loaded[path]) {
			let loading = this.#loading.get(path);
			if (!loading) {
				loading = this.#read(path).finally(() => this.#loading.delete(path));
				this.#loading.set(path, loading);
			}
			await loading;
			if (!this.loaded[path]) return;
		}
		if (open) this.setOpen(path);
	}

	async #read(path: string): Promise<void> {
		const dir = this.dir;
		try {
			const collection = withEnvironmentMaps(await readCollection<Collection>(path));
			if (this.dir !== dir) return;
			this.loaded[path] = collection;
			delete this.loadErrors[path];
			this.onReread(path, collection.requests ?? []);
		} catch (error) {
			if (this.dir === dir) this.loadErrors[path] = errorText(error);
		}
	}

	/**
	 * Writes the open collection's environments into the file as it is on disk now; the rest of
	 * the file stays as it is there.
	 */
	async save(): Promise<void> {
		const path = this.openPath;
		const collection = path === null ? undefined : this.loaded[path];
		if (path === null || !collection || !this.changed[path]) return;
		await this.#change(path, (onDisk) => ({ collection: onDisk ?? $state.snapshot(collection), result: undefined }));
	}

	/** The open project folder, which every collection file is saved in. */
	private folder(): string {
		if (this.dir === null) throw new Error('Open a folder first.');
		return this.dir;
	}

	/** Carries environment changes made here into the copy about to be written. */
	private takeEnvironments(target: Collection, path: string): boolean {
		if (!this.changed[path]) return false;
		target.environments = $state.snapshot(this.loaded[path]?.environments ?? []);
		return true;
	}

	private setOpen(path: string | null): void {
		if (path === this.openPath && path !== null) return;
		this.openPath = path;
		this.onOpen(path === null ? null : this.openView(path));
	}

	/** The collection at `path` as the environments see it, read live from what is loaded. */
	private openView(path: string): OpenCollection {
		const store = this;
		return {
			get name() {
				return store.loaded[path]?.name ?? collectionBaseName(path);
			},
			get environments() {
				return (store.loaded[path]?.environments ?? []) as Required<CollectionEnvironment>[];
			},
			// Collection files name no current environment; the first one serves as it.
			get currentEnv() {
				return store.loaded[path]?.environments?.[0]?.name ?? null;
			},
			markChanged: () => {
				if (store.loaded[path]) store.changed[path] = true;
			}
		};
	}

	/**
	 * Saves one request into the collection file as it is on disk now, so edits made there since
	 * it was loaded (by hand, a pull, another window) are kept. A saved request goes back to its
	 * place, found by the name it had in the file nearest to its index; one the file no longer
	 * holds is refused with `RequestGoneFromFile`, never written over another; a new one is
	 * appended. A file that does not read as a collection is never replaced. With `base`, the saved
	 * request's JSON text as the tab took it, a request that changed in the file since is not
	 * replaced: `RequestChangedOnDisk`.
	 */
	async saveRequest(request: Request, source?: RequestSource, targetPath?: string, base?: string): Promise<RequestSource> {
		const dir = this.dir;
		if (dir === null) throw new Error('Open a folder first.');
		const path = source?.collectionPath ?? targetPath ?? this.openPath ?? `${dir.replace(/\/+$/, '')}/requests.yaml`;
		const name = source?.name ?? (source ? this.loaded[path]?.requests?.[source.index]?.name : undefined);
		const { collection, index } = await this.#change(path, (onDisk) => {
			const collection = onDisk ?? newCollection(path);
			const requests = collection.requests ?? [];
			let index: number;
			if (source?.collectionPath === path) {
				const place = placeOf(requests, source.index, name);
				if (place < 0) throw new RequestGoneFromFile(name ?? request.name, path);
				if (base !== undefined && comparable(requests[place]) !== comparable(JSON.parse(base)))
					throw new RequestChangedOnDisk(name ?? requests[place]!.name, requests[place]!);
				index = place;
				requests[index] = request;
			} else {
				index = requests.push(request) - 1;
			}
			collection.requests = requests;
			return { collection, result: { collection, index } };
		});
		delete this.loadErrors[path];
		if (!this.collections.some((c) => c.path === path)) this.collections.push({ path, name: collection.name });
		await this.refresh();
		return { collectionPath: path, index, name: request.name };
	}

	/**
	 * Appends `requests` to the open collection (or requests.yaml) with one read and one write, so
	 * an import saves all of them or, when the write fails, none.
	 */
	async saveRequests(requests: Request[]): Promise<{ collectionPath: string }> {
		const dir = this.dir;
		if (dir === null) throw new Error('Open a folder first.');
		const path = this.openPath ?? `${dir.replace(/\/+$/, '')}/requests.yaml`;
		const collection = await this.#change(path, (onDisk) => {
			const collection = onDisk ?? newCollection(path);
			const importedFrom = collection.requests?.length ?? 0;
			collection.requests = [...(collection.requests ?? []), ...requests];
			return { collection, result: collection, importedFrom };
		});
		delete this.loadErrors[path];
		if (!this.collections.some((c) => c.path === path)) this.collections.push({ path, name: collection.name });
		await this.refresh();
		return { collectionPath: path };
	}

	/**
	 * Reads the file, applies one change to what is there, and writes the result with the stamp of
	 * that read, so a write landing between the two is never replaced: then it reads and applies
	 * again, once. Without `strict`, a file with nothing to read answers null, for a new one.
	 */
	async #change<T>(
		path: string,
		change: (onDisk: Collection | null) => { collection: Collection; result: T; importedFrom?: number },
		{ strict = false }: { strict?: boolean } = {}
	): Promise<T> {
		for (let attempt = 0; ; attempt++) {
			const read = strict ? await readCollectionStamped<Collection>(path) : await this.readForSave(path);
			const { collection, result, importedFrom } = change(read?.collection ?? null);
			try {
				await this.writeRequests(path, collection, importedFrom, read?.stamp);
				return result;
			} catch (error) {
				if (attempt > 0 || !changedSinceRead(error)) throw error;
			}
		}
	}

	/** Writes a collection read from disk, with the environment changes made here carried in. */
	private async writeRequests(path: string, collection: Collection, importedFrom?: number, stamp?: string): Promise<void> {
		const tookEnvironments = this.takeEnvironments(collection, path);
		this.beforeWrite(collection, path, importedFrom);
		await writeCollection(this.folder(), path, collection, stamp);
		documentsChanged();
		this.loaded[path] = withEnvironmentMaps(collection);
		if (tookEnvironments) delete this.changed[path];
	}

	/** Removes the request at `index` from the collection file as it is on disk now. */
	async removeRequest(path: string, index: number): Promise<void> {
		await this.#change(
			path,
			(collection) => {
				const requests = collection!.requests ?? [];
				if (index < 0 || index >= requests.length) throw new Error(`${path} has no request at ${index}`);
				requests.splice(index, 1);
				collection!.requests = requests;
				return { collection: collection!, result: undefined };
			},
			{ strict: true }
		);
		await this.refresh();
	}

	/**
	 * Renames the request loaded at `index`, found in the file as it is now by that index and the
	 * name it was loaded with; answers where it is.
	 */
	async renameRequest(path: string, index: number, name: string): Promise<number> {
		return this.editRequests(path, index, (requests, at) => {
			requests[at] = { ...requests[at]!, name };
			return at;
		});
	}

	/** Puts a copy of the request right after it, named as a copy; answers the copy's index. */
	async duplicateRequest(path: string, index: number): Promise<number> {
		return this.editRequests(path, index, (requests, at) => {
			const original = requests[at]!;
			requests.splice(at + 1, 0, { ...structuredClone(original), name: `${original.name || 'Request'} copy` });
			return at + 1;
		});
	}

	/** Removes the request loaded at `index`, found as `renameRequest` finds it; answers where it was. */
	async deleteRequest(path: string, index: number): Promise<number> {
		return this.editRequests(path, index, (requests, at) => {
			requests.splice(at, 1);
			return at;
		});
	}

	/** Renames the collection in its file; the file keeps its name. */
	async renameCollection(path: string, name: string): Promise<void> {
		await this.#change(path, (collection) => ({ collection: { ...collection!, name }, result: undefined }), { strict: true });
		await this.refresh();
	}

	/** Removes the collection file and forgets what was loaded of it. */
	async deleteCollection(path: string): Promise<void> {
		await deleteCollection(path);
		documentsChanged();
		delete this.loaded[path];
		delete this.loadErrors[path];
		delete this.changed[path];
		this.collections = this.collections.filter((c) => c.path !== path);
		if (this.openPath === path) this.setOpen(null);
		await this.refresh();
	}

	private async editRequests(path: string, index: number, edit: (requests: Request[], at: number) => number): Promise<number> {
		const name = this.loaded[path]?.requests?.[index]?.name;
		const result = await this.#change(
			path,
			(collection) => {
				const requests = collection!.requests ?? [];
				const at = placeOf(requests, index, name);
				if (at < 0) throw new Error(`${collectionBaseName(path)} no longer holds that request; it was moved or renamed on disk`);
				const result = edit(requests, at);
				collection!.requests = requests;
				return { collection: collection!, result };
			},
			{ strict: true }
		);
		await this.refresh();
		return result;
	}

	/** The collection in the file now with its stamp; null when there is none to read, so a new one may be made. */
	private async readForSave(path: string): Promise<{ collection: Collection; stamp: string } | null> {
		try {
			return await readCollectionStamped<Collection>(path);
		} catch (error) {
			const text = errorText(error);
			const invalid = `invalid collection ${path}: `;
			if (text.startsWith(invalid)) throw new Error(`cannot save over ${path}: ${text.slice(invalid.length)}; fix or move the file first`);
			// Nothing readable there: the native write still refuses to replace a file it cannot read.
			return null;
		}
	}

}

export const collections = new CollectionsStore();

/** Environments without variables are written without the key; here each gets its map. */
function withEnvironmentMaps(collection: Collection): Collection {
	for (const env of collection.environments ?? []) env.variables ??= {};
	return collection;
}

function newCollection(path: string): Collection {
	return { formatVersion: COLLECTION_FORMAT_VERSION, name: collectionBaseName(path), requests: [] };
}

function collectionBaseName(path: string): string {
	return path.split('/').pop()?.replace(/\.ya?ml$/, '') || 'requests';
}
