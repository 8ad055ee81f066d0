import type { KeyValueFile } from '$lib/ipc';

// Store writes for one file, sent one after another so a later write never overtakes an
// earlier one. A failed write is dropped: the in-memory state stays authoritative.
export class WriteQueue {
	private last: Promise<void> = Promise.resolve();

	constructor(private readonly file: KeyValueFile) {}

	set(key: string, value: unknown): void {
		this.last = this.last.then(() => this.file.set(key, value)).catch(() => {});
	}

	/**
	 * Re-reads the value stored under the key, applies one change to it and writes the result, so
	 * that what another window wrote there since is kept. A value that cannot be read is not written.
	 */
	update<T>(key: string, change: (stored: T | undefined) => T): void {
		this.last = this.last
			.then(async () => {
				const stored = await this.file.get<T>(key);
				await this.file.set(key, change(stored));
			})
			.catch(() => {});
	}

	/** Waits for the writes already asked for. */
	settled(): Promise<void> {
		return this.last;
	}
}
