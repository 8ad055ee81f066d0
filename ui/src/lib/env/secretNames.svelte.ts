// The names of a project's secrets; their values go to the secrets store and never come back.
import { secretDelete, secretSet, storeFiles, type KeyValueFile } from '$lib/ipc';
import { WriteQueue } from './writeQueue';

const namesKey = (projectId: string) => `secretNames:${projectId}`;

// Code-unit order, as the stored list keeps it.
const byCodeUnit = (a: string, b: string) => (a < b ? -1 : a > b ? 1 : 0);

export class SecretNamesStore {
	names = $state<string[]>([]);
	projectId = $state<string | null>(null);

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

	/** Stores the value; failures of the secrets store reach the caller and change nothing. */
	async set(rawName: string, value: string, keychain: boolean): Promise<void> {
		const name = rawName.trim();
		const projectId = this.projectId;
		if (name === '' || projectId === null) return;
		await secretSet(projectId, name, value, keychain);
		if (this.projectId !== projectId || this.names.includes(name)) return;
		this.names = [...this.names, name].sort(byCodeUnit);
		this.write(projectId, (names) => (names.includes(name) ? names : [...names, name].sort(byCodeUnit)));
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
