// The collections workspace: the folder's collection files and their requests, loaded on demand,
// and saving a request into one of them.
import { listCollections, readCollection, writeCollection } from '$lib/ipc';
import { errorText } from '$lib/app/toast';
import type { Request } from '$lib/tabs/request';
import type { RequestSource } from '$lib/tabs/tabs.svelte';

export interface CollectionEntry {
	path: string;
	name: string;
}

/** The collection file format this build writes; the native side refuses a file without one. */
export const COLLECTION_FORMAT_VERSION = 2;

export interface Collection {
	formatVersion?: number;
	name: string;
	requests?: Request[];
	[other: string]: unknown;
}

export class CollectionsStore {
	dir = $state<string | null>(null);
	collections = $state<CollectionEntry[]>([]);
	/** The last failure of listing the workspace, or null. */
	error = $state<string | null>(null);
	loaded = $state<Record<string, Collection>>({});
	loadErrors = $state<Record<string, string>>({});
	openPath = $state<string | null>(null);
	/** Called with each collection just before it is written; must not hold up the write. */
	beforeWrite: (collection: Collection, path: string) => void = () => {};

	async openWorkspace(folder: string): Promise<void> {
		this.dir = folder;
		this.loaded = {};
		this.loadErrors = {};
		this.openPath = null;
		await this.refresh();
	}

	clear(): void {
		this.dir = null;
		this.collections = [];
		this.error = null;
		this.loaded = {};
		this.loadErrors = {};
		this.openPath = null;
	}

	async refresh(): Promise<void> {
		const dir = this.dir;
		if (dir === null) return;
		try {
			const answer = await listCollections<CollectionEntry[]>(dir);
			if (this.dir !== dir) return;
			this.collections = Array.isArray(answer) ? answer : [];
			this.error = null;
		} catch (error) {
			if (this.dir !== dir) return;
			this.collections = [];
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
			try {
				this.loaded[path] = await readCollection<Collection>(path);
				delete this.loadErrors[path];
			} catch (error) {
				this.loadErrors[path] = errorText(error);
				return;
			}
		}
		if (open) this.openPath = path;
	}

	async saveRequest(request: Request, source?: RequestSource, targetPath?: string): Promise<RequestSource> {
		const dir = this.dir;
		if (dir === null) throw new Error('Open a folder first.');
		const path = source?.collectionPath ?? targetPath ?? this.openPath ?? `${dir.replace(/\/+$/, '')}/requests.yaml`;
		if (!this.loaded[path] && this.collections.some((c) => c.path === path)) await this.loadFolder(path);
		if (this.loadErrors[path]) throw new Error(this.loadErrors[path]);
		const base = path.split('/').pop()?.replace(/\.ya?ml$/, '') || 'requests';
		const collection = structuredClone($state.snapshot(this.loaded[path]) ?? { formatVersion: COLLECTION_FORMAT_VERSION, name: base, requests: [] }) as Collection;
		const requests = collection.requests ?? [];
		let index: number;
		if (source && source.collectionPath === path && source.index < requests.length) {
			index = source.index;
			requests[index] = request;
		} else {
			index = requests.push(request) - 1;
		}
		collection.requests = requests;
		this.beforeWrite(collection, path);
		await writeCollection(path, collection);
		this.loaded[path] = collection;
		if (!this.collections.some((c) => c.path === path)) this.collections.push({ path, name: collection.name });
		await this.refresh();
		return { collectionPath: path, index };
	}
}

export const collections = new CollectionsStore();
