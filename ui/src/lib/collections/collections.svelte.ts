// The collections workspace: the folder's collection files and their requests, loaded on demand,
// and saving a request into one of them.
import { listCollections, readCollection, writeCollection } from '$lib/ipc';
import { errorText } from '$lib/app/toast';
import { documentsChanged } from '$lib/sync/documents';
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

	/**
	 * Saves one request into the collection file as it is on disk now, so edits made there since
	 * it was loaded (by hand, a pull, another window) are kept. A saved request goes back to its
	 * place, found by its index and the name it had there; a new one is appended. A file that does
	 * not read as a collection is never replaced.
	 */
	async saveRequest(request: Request, source?: RequestSource, targetPath?: string): Promise<RequestSource> {
		const dir = this.dir;
		if (dir === null) throw new Error('Open a folder first.');
		const path = source?.collectionPath ?? targetPath ?? this.openPath ?? `${dir.replace(/\/+$/, '')}/requests.yaml`;
		const collection = (await this.readForSave(path)) ?? { formatVersion: COLLECTION_FORMAT_VERSION, name: collectionBaseName(path), requests: [] };
		const requests = collection.requests ?? [];
		const place = source?.collectionPath === path ? placeOf(requests, source.index, this.loaded[path]?.requests?.[source.index]?.name) : -1;
		let index: number;
		if (place >= 0) {
			index = place;
			requests[index] = request;
		} else {
			index = requests.push(request) - 1;
		}
		collection.requests = requests;
		this.beforeWrite(collection, path);
		await writeCollection(path, collection);
		documentsChanged();
		this.loaded[path] = collection;
		delete this.loadErrors[path];
		if (!this.collections.some((c) => c.path === path)) this.collections.push({ path, name: collection.name });
		await this.refresh();
		return { collectionPath: path, index };
	}

	/** The collection in the file now; null when there is none to read, so a new one may be made. */
	private async readForSave(path: string): Promise<Collection | null> {
		try {
			return await readCollection<Collection>(path);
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

function collectionBaseName(path: string): string {
	return path.split('/').pop()?.replace(/\.ya?ml$/, '') || 'requests';
}

/**
 * Where a request loaded from index `at` under `name` is in the file now: that index while it
 * still holds the name, else the same-named request nearest to it, else -1 (gone or renamed).
 * Without the name as loaded, the index alone.
 */
function placeOf(requests: Request[], at: number, name: string | undefined): number {
	if (name === undefined) return at < requests.length ? at : -1;
	if (requests[at]?.name === name) return at;
	let best = -1;
	requests.forEach((r, i) => {
		if (r.name === name && (best < 0 || Math.abs(i - at) < Math.abs(best - at))) best = i;
	});
	return best;
}
