// The names of a project's secrets; their values go to the secrets store and never come back.
import { secretDelete, secretSet, secretStore, storeFiles, type KeyValueFile } from '$lib/ipc';
import { toast } from '$lib/app/toast';
import { WriteQueue } from './writeQueue';

/** Said once a window, the first time a secret meant for the keychain went to the encrypted file. */
export const KEYCHAIN_FALLBACK_TEXT =
	'The keychain is not available on this desktop (no Secret Service is running): secrets are kept in the encrypted file.';

export type SecretStoreKind = 'keychain' | 'encrypted';

const namesKey = (projectId: string) => `secretNames:${projectId}`;

// Code-unit order, as the stored list keeps it.
const byCodeUnit = (a: string, b: string) => (a < b ? -1 : a > b ? 1 : 0);

export class SecretNamesStore {
	names = $state<string[]>([]);
	projectId = $state<string | null>(null);
	/** Where a secret meant for the keychain goes now; null until asked or seen. */
	keychainInUse = $state<SecretStoreKind | null>(null);
	#fallbackSaid = false;

	private readonly writes: WriteQueue;

	constructor(private readonly file: KeyValueFile = storeFiles.settings) {
		this.writes = new WriteQueue(file);
	}

	/** Waits for the writes already asked for. */
	settled(): Promise<void> {
		return this.writes.settled();
	}

	async loadForProject(projectId: string): Promise<void> {
		this.clear();
		this.projectId = projectId;
		try {
			const names = await this.file.get<string[]>(namesKey(projectId));
			if (this.projectId === projectId && Array.isArray(names)) this.names = names;
		} catch {
			// An unreadable store leaves the empty list.
		}
	}

	clear(): void {
		this.names = [];
		this.projectId = null;
	}

	async dropProject(projectId: string): Promise<void> {
		if (this.projectId === projectId) this.clear();
		await this.settled();
		await this.file.delete(namesKey(projectId)).catch(() => {});
	}

	has(name: string): boolean {
		return this.names.includes(name.trim());
	}

	/**
	 * Stores the value and answers the store it went to (null with no project open): the encrypted
	 * file where the keychain was chosen but none answers. Failures of the secrets store reach the
	 * caller and change nothing.
	 */
	async set(rawName: string, value: string, keychain: boolean): Promise<SecretStoreKind | null> {
		const name = rawName.trim();
		const projectId = this.projectId;
		if (name === '' || projectId === null) return null;
		const answer = await secretSet(projectId, name, value, keychain);
		const store: SecretStoreKind = keychain && answer?.store !== 'encrypted' ? 'keychain' : 'encrypted';
		if (keychain) this.keptIn(store);
		this.record(projectId, [name]);
		return store;
	}

	/**
	 * Adds names whose values the native side stored itself (an import's `keptSecrets`), and the
	 * store they went to when the keychain was chosen; the import's own note has said so.
	 */
	recordKept(names: string[], store?: SecretStoreKind): void {
		if (this.projectId !== null) this.record(this.projectId, names);
		if (store) this.keptIn(store, true);
	}

	/**
	 * Where a secret meant for the keychain went; the first fallback to the file is said once,
	 * unless the caller has said it already (an import's note).
	 */
	keptIn(store: SecretStoreKind, said = false): void {
		this.keychainInUse = store;
		if (said && store === 'encrypted') this.#fallbackSaid = true;
		if (store === 'encrypted' && !this.#fallbackSaid) {
			this.#fallbackSaid = true;
			toast.info(KEYCHAIN_FALLBACK_TEXT);
		}
	}

	/** Asks where a secret meant for the keychain would go now, for Settings. */
	async probe(): Promise<SecretStoreKind | null> {
		try {
			this.keychainInUse = await secretStore();
		} catch {
			// An older native side without the question leaves it unknown.
		}
		return this.keychainInUse;
	}

	private record(projectId: string, added: string[]): void {
		if (this.projectId !== projectId) return;
		const fresh = added.filter((name) => name !== '' && !this.names.includes(name));
		if (fresh.length === 0) return;
		this.names = [...this.names, ...fresh].sort(byCodeUnit);
		this.write(projectId, (names) => [...names, ...fresh.filter((name) => !names.includes(name))].sort(byCodeUnit));
	}

	async remove(name: string): Promise<void> {
		const projectId = this.projectId;
		if (projectId === null) return;
		await secretDelete(projectId, name);
		if (this.projectId !== projectId) return;
		this.names = this.names.filter((n) => n !== name);
		this.write(projectId, (names) => names.filter((n) => n !== name));
	}

	/** Applies the one change to the list as stored now, so names another window added stay. */
	private write(projectId: string, change: (names: string[]) => string[]): void {
		this.writes.update<string[]>(namesKey(projectId), (stored) => change(Array.isArray(stored) ? stored.filter((n) => typeof n === 'string') : []));
	}
}

export const secretNames = new SecretNamesStore();

/** The toast after a saved secret value. */
export const secretSavedText = (name: string, keychain: boolean) =>
	`Secret "${name}" saved to the ${keychain ? 'keychain' : 'encrypted file'}`;
