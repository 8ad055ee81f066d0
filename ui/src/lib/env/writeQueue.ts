import type { KeyValueFile } from '$lib/ipc';

// Store writes for one file, sent one after another so a later write never overtakes an
// earlier one. A failed write is dropped: the in-memory state stays authoritative.
export class WriteQueue {
	private last: Promise<void> = Promise.resolve();

	constructor(private readonly file: KeyValueFile) {}

	set(key: string, value: unknown): void {
		this.last = this.last.then(() => this.file.set(key, value)).catch(() => {});
	}

	/** Waits for the writes already asked for. */
	settled(): Promise<void> {
		return this.last;
	}
}
